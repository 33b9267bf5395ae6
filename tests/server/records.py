"""Shape checks of the request bodies, as the collector's writers produce them.

Each check function takes a JSON value and returns a list of problems, each a
(path, problem) pair; an empty list means the body has the expected form.
"""

import re

import crypto

SPEC = "quintar-collector/1"
EXCLUSIONS_VERSION = "quintar-exclusions/1"
KEY_PROTECTIONS = ("secure_enclave", "tpm", "strongbox", "tee", "software", "server")
PAUSE_STATES = ("active", "paused_by_custodian", "paused_by_firm", "revoked")
WITHHELD_REASONS = ("unstable", "transfer_failed", "source_changed_before_transfer")
FLAG_TEXTS = ("dataless", "derived", "oversize", "refused", "symlink", "unstable")
TIERS = ("T1", "T2", "T3")
ENTRY_KEYS = ("ordinal", "entry_id", "observation", "source", "locator", "provider_ids", "size",
              "sha256", "mime", "tier", "times", "xattrs", "parent_entry_id", "record", "flags")

RFC3339 = re.compile(r"^-?\d{4,}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Checker:
    def __init__(self):
        self.problems = []

    def fail(self, path, problem):
        self.problems.append((path, problem))
        return False

    def obj(self, value, path):
        if not isinstance(value, dict):
            return self.fail(path, "not an object")
        return True

    def field(self, obj, key, kind, path, presence="required", const=None):
        """presence: "required" (present, not null), "nullable" (present, may be null),
        "optional" (may be missing or null)."""
        where = f"{path}.{key}" if path else key
        if key not in obj:
            if presence == "optional":
                return None
            return self.fail(where, "missing")
        value = obj[key]
        if value is None:
            if presence == "required":
                return self.fail(where, "null")
            return None
        ok = {
            "str": lambda v: isinstance(v, str),
            "int": is_int,
            "bool": lambda v: isinstance(v, bool),
            "obj": lambda v: isinstance(v, dict),
            "arr": lambda v: isinstance(v, list),
            "any": lambda v: True,
            "hex64": lambda v: isinstance(v, str) and crypto.HEX64.match(v) is not None,
            "time": lambda v: isinstance(v, str) and RFC3339.match(v) is not None,
            "uuid": lambda v: isinstance(v, str) and UUID.match(v) is not None,
        }[kind](value)
        if not ok:
            return self.fail(where, f"not {kind}")
        if const is not None and value != const:
            return self.fail(where, f"not {const!r}")
        return True


def _utf8(text):
    return text.encode("utf-8", "surrogatepass")


def check_enroll_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body", const="enroll")
    c.field(body, "enrollment_token_sha256", "hex64", "body")
    if c.field(body, "public_key_spki", "str", "body"):
        der = crypto.b64url_decode(body["public_key_spki"])
        if der is None or crypto.load_p256_spki(der) is None:
            c.fail("body.public_key_spki", "not a P-256 SubjectPublicKeyInfo in Base64URL")
    if c.field(body, "key_protection", "str", "body") and body["key_protection"] not in KEY_PROTECTIONS:
        c.fail("body.key_protection", "unknown key protection")
    for key in ("platform", "os_version", "tool", "device_label"):
        c.field(body, key, "str", "body")
    c.field(body, "requested_at", "time", "body")
    c.field(body, "home", "str", "body", presence="nullable")
    c.field(body, "account_id", "str", "body", presence="nullable")
    return c.problems


def check_rotate_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body", const="rotate")
    c.field(body, "device_id", "str", "body")
    if c.field(body, "public_key_spki", "str", "body"):
        der = crypto.b64url_decode(body["public_key_spki"])
        if der is None or crypto.load_p256_spki(der) is None:
            c.fail("body.public_key_spki", "not a P-256 SubjectPublicKeyInfo in Base64URL")
    c.field(body, "requested_at", "time", "body")
    return c.problems


def check_scope_ack_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body", const="scope_ack")
    c.field(body, "device_id", "str", "body")
    c.field(body, "version", "int", "body")
    c.field(body, "scope_digest", "str", "body")
    c.field(body, "acknowledged_at", "time", "body")
    return c.problems


def check_pause_state_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body", const="pause_state")
    c.field(body, "device_id", "str", "body")
    for key in ("state", "previous_state"):
        if c.field(body, key, "str", "body") and body[key] not in PAUSE_STATES:
            c.fail(f"body.{key}", "unknown pause state")
    c.field(body, "changed_at", "time", "body")
    return c.problems


def check_entry(c, e, path):
    if not c.obj(e, path):
        return
    for key in ENTRY_KEYS:
        if key not in e:
            c.fail(f"{path}.{key}", "missing (the writer writes every key, null when absent)")
    c.field(e, "ordinal", "int", path)
    c.field(e, "entry_id", "str", path)
    c.field(e, "observation", "str", path)
    if c.field(e, "source", "obj", path):
        c.field(e["source"], "kind", "str", f"{path}.source")
        c.field(e["source"], "provider", "str", f"{path}.source")
    c.field(e, "locator", "str", path)
    if c.field(e, "provider_ids", "obj", path, presence="nullable"):
        for k, v in e["provider_ids"].items():
            if not isinstance(v, str):
                c.fail(f"{path}.provider_ids.{k}", "not str")
    if c.field(e, "size", "int", path, presence="nullable") and e["size"] < 0:
        c.fail(f"{path}.size", "negative")
    c.field(e, "sha256", "hex64", path, presence="nullable")
    c.field(e, "mime", "str", path, presence="nullable")
    if c.field(e, "tier", "str", path) and e["tier"] not in TIERS:
        c.fail(f"{path}.tier", "not a tier")
    if c.field(e, "times", "obj", path, presence="nullable"):
        for k, v in e["times"].items():
            if not isinstance(v, str):
                c.fail(f"{path}.times.{k}", "not str")
    if c.field(e, "xattrs", "arr", path):
        names = []
        for i, x in enumerate(e["xattrs"]):
            xp = f"{path}.xattrs[{i}]"
            if not c.obj(x, xp):
                continue
            if c.field(x, "name", "str", xp):
                names.append(_utf8(x["name"]))
            c.field(x, "raw_sha256", "hex64", xp)
            c.field(x, "raw_b64", "str", xp, presence="optional")
            if "raw_b64" in x and x["raw_b64"] is None:
                c.fail(f"{xp}.raw_b64", "written as null (the writer leaves it out)")
            if "decoded" in x and x["decoded"] is None:
                c.fail(f"{xp}.decoded", "written as null (the writer leaves it out)")
        if names != sorted(names):
            c.fail(f"{path}.xattrs", "not sorted by the UTF-8 bytes of the names")
    c.field(e, "parent_entry_id", "str", path, presence="nullable")
    c.field(e, "record", "any", path, presence="nullable")
    if c.field(e, "flags", "arr", path):
        flags = e["flags"]
        if any(f not in FLAG_TEXTS for f in flags):
            c.fail(f"{path}.flags", "unknown flag")
        elif flags != sorted(set(flags)):
            c.fail(f"{path}.flags", "not unique and sorted by text")


def check_manifest_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body")
    c.field(body, "manifest_id", "uuid", "body")
    c.field(body, "device_id", "str", "body")
    if c.field(body, "holding", "obj", "body"):
        h = body["holding"]
        c.field(h, "kind", "str", "body.holding")
        for key in ("case_id", "custodian_id", "subject_id"):
            c.field(h, key, "str", "body.holding", presence="nullable")
    c.field(body, "sequence", "int", "body")
    c.field(body, "previous_digest", "hex64", "body", presence="nullable")
    if c.field(body, "walk", "obj", "body"):
        w = body["walk"]
        c.field(w, "walk_id", "str", "body.walk")
        c.field(w, "part", "int", "body.walk")
        c.field(w, "final", "bool", "body.walk")
        c.field(w, "started_at", "time", "body.walk")
        c.field(w, "completed_at", "time", "body.walk", presence="nullable")
    if c.field(body, "scope", "obj", "body"):
        c.field(body["scope"], "version", "int", "body.scope")
        c.field(body["scope"], "digest", "str", "body.scope")
    c.field(body, "exclusions_version", "str", "body", const=EXCLUSIONS_VERSION)
    if c.field(body, "collector", "obj", "body"):
        col = body["collector"]
        for key in ("tool", "platform", "os_version"):
            c.field(col, key, "str", "body.collector")
        for key in ("home", "account_id"):
            c.field(col, key, "str", "body.collector", presence="nullable")
    c.field(body, "live_query_id", "str", "body", presence="nullable")
    c.field(body, "entries_sha256", "hex64", "body")
    if c.field(body, "entries", "arr", "body"):
        for i, e in enumerate(body["entries"]):
            check_entry(c, e, f"body.entries[{i}]")
            if isinstance(e, dict) and is_int(e.get("ordinal")) and e["ordinal"] != i:
                c.fail(f"body.entries[{i}].ordinal", "not the entry's position in the manifest")
    return c.problems


def check_freeze_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "spec", "str", "body", const=SPEC)
    c.field(body, "kind", "str", "body", const="freeze_request")
    c.field(body, "device_id", "str", "body")
    c.field(body, "walk_id", "str", "body")
    if c.field(body, "manifest_ids", "arr", "body"):
        if not all(isinstance(m, str) for m in body["manifest_ids"]):
            c.fail("body.manifest_ids", "not all texts")
    c.field(body, "command_id", "str", "body", presence="nullable")
    c.field(body, "members_digest", "hex64", "body")
    if c.field(body, "withheld", "arr", "body"):
        ids = []
        for i, w in enumerate(body["withheld"]):
            wp = f"body.withheld[{i}]"
            if not c.obj(w, wp):
                continue
            if c.field(w, "entry_id", "str", wp):
                ids.append(_utf8(w["entry_id"]))
            if c.field(w, "reason", "str", wp) and w["reason"] not in WITHHELD_REASONS:
                c.fail(f"{wp}.reason", "unknown reason")
        if ids != sorted(ids):
            c.fail("body.withheld", "not sorted by the UTF-8 bytes of entry_id")
    return c.problems


def check_begin_upload_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    if c.field(body, "supported_upload_protocols", "arr", "body"):
        if not all(isinstance(p, str) for p in body["supported_upload_protocols"]):
            c.fail("body.supported_upload_protocols", "not all texts")
    return c.problems


def check_complete_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "upload_session_id", "str", "body")
    if c.field(body, "parts", "arr", "body", presence="optional"):
        for i, p in enumerate(body["parts"]):
            pp = f"body.parts[{i}]"
            if c.obj(p, pp):
                c.field(p, "part_number", "int", pp)
                c.field(p, "etag", "str", pp)
    return c.problems


def check_heartbeat_body(body):
    c = Checker()
    if not c.obj(body, "body"):
        return c.problems
    c.field(body, "device_id", "str", "body")
    c.field(body, "sent_at", "time", "body")
    c.field(body, "tool", "str", "body")
    if c.field(body, "state", "str", "body") and body["state"] not in PAUSE_STATES:
        c.fail("body.state", "unknown pause state")
    c.field(body, "state_change", "obj", "body", presence="optional")
    for key in ("activity", "exclusions_version"):
        c.field(body, key, "str", "body", presence="optional")
    for key in ("scope", "queue", "index", "last_walk", "power", "network"):
        c.field(body, key, "any", "body", presence="optional")
    if c.field(body, "permissions", "obj", "body", presence="optional"):
        if not all(isinstance(v, str) for v in body["permissions"].values()):
            c.fail("body.permissions", "values not all texts")
    if c.field(body, "counters", "obj", "body", presence="optional"):
        if not all(is_int(v) for v in body["counters"].values()):
            c.fail("body.counters", "values not all integers")
    if c.field(body, "command_acks", "arr", "body", presence="optional"):
        for i, a in enumerate(body["command_acks"]):
            ap = f"body.command_acks[{i}]"
            if c.obj(a, ap):
                c.field(a, "command_id", "str", ap)
                c.field(a, "result", "str", ap)
                c.field(a, "detail", "str", ap, presence="nullable")
    for key, value in body.items():
        if value is None:
            c.fail(f"body.{key}", "written as null (the writer leaves absent members out)")
    if body.get("state") == "paused_by_custodian":
        extra = set(body) - {"device_id", "sent_at", "tool", "state", "state_change"}
        if extra:
            c.fail("body", "paused heartbeat carries " + ", ".join(sorted(extra)))
    return c.problems


def problems_details(problems):
    return [{"field": p, "problem": q} for p, q in problems]
