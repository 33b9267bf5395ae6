"""What the reference server remembers: configuration, devices, manifests,
uploads, freeze requests, injected faults, idempotency keys and the recording of
every request."""

import base64
import copy
import datetime
import hashlib
import itertools
import json
import os
import pickle
import secrets
import shutil
import time

import crypto


def now_rfc3339():
    return rfc3339(datetime.datetime.now(datetime.timezone.utc))


def rfc3339(t):
    """UTC text at whole milliseconds (truncated), fraction without trailing zeros."""
    t = t.astimezone(datetime.timezone.utc)
    ms = t.microsecond // 1000
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if ms:
        text += ("." + f"{ms:03d}").rstrip("0")
    return text + "Z"


def parse_rfc3339(text):
    """The time of an RFC 3339 text ("Z" or a numeric offset), or None."""
    if not isinstance(text, str):
        return None
    try:
        t = datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text[-1:] in "Zz" else text)
    except ValueError:
        return None
    return t if t.tzinfo is not None else None


def rfc3339_after(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def uuid7():
    ms = int(time.time() * 1000) & ((1 << 48) - 1)
    b = bytearray(ms.to_bytes(6, "big") + secrets.token_bytes(10))
    b[6] = (b[6] & 0x0F) | 0x70
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


DEFAULT_SCOPE_DOCUMENT = {
    "version": 1,
    "sources": [{"provider": "fs", "roots": ["~/Documents", "~/Desktop"]}],
    "excludes": [],
    "date_range": {"start": "2020-01-01", "end": "2030-12-31"},
}

DEFAULT_CONFIG = {
    # "tus" or "multipart": which session begin-upload grants.
    "upload_mode": "tus",
    # PATCH chunk size (tus) or part size (multipart) named in the session.
    "chunk_size_bytes": 8 * 1024 * 1024,
    # multipart: whether parts carry offset_bytes and size_bytes.
    "multipart_layout": True,
    # a second begin-upload of an entry answers a new session (new id and signature,
    # no part marked held) instead of the open one, as upload servers that keep no
    # session per entry do; the earlier session's signature still reaches its upload
    "fresh_upload_sessions": False,
    # tus: "absolute" or "relative" Location of a created upload.
    "tus_location": "absolute",
    # host written into upload URLs ("127.0.0.1" or "localhost").
    "endpoint_host": "127.0.0.1",
    "limits": {
        "max_manifest_entries": 1000,
        "max_manifest_bytes": 4 * 1024 * 1024,
        "max_object_bytes": 4 * 1024 * 1024 * 1024,
        "t1_max_bytes": 10 * 1024 * 1024,
        "t2_max_bytes": 200 * 1024 * 1024,
    },
    "holding": {"kind": "legal_hold", "case_id": "case-0001", "custodian_id": "custodian-0001",
                "subject_id": None},
    "scope": {"version": 1, "document": DEFAULT_SCOPE_DOCUMENT},
    # a newer scope that waits for acknowledgement: {"version": n, "document": {...}} or None
    "pending_scope": None,
    "policy": None,
    "heartbeat_interval_s": 300,
    "next_heartbeat_s": 300,
    # the pause state the heartbeat answer reports; None echoes the device's
    "heartbeat_state": None,
    # the server's clock minus the real one, in seconds (server_time of heartbeat
    # answers and the checks of signed pause-state changes use the shifted clock)
    "clock_offset_s": 0,
    # a pause-state change stamped more than this ahead of the server's clock is
    # refused 422 clock_skew
    "max_clock_skew_s": 300,
    # deliver a queued command again in every heartbeat until it is acknowledged
    "redeliver_commands": False,
    # POSTs of the collector API must carry an Idempotency-Key
    "require_idempotency_key": True,
    # canonical-form bodies must be byte-exact canonical JSON
    "strict_canonical": True,
    # manifests must name a scope that the device acknowledged
    "require_scope_ack": True,
    # freeze requests must carry the members digest the server computes
    "strict_members": False,
    # "json" answers the scope acknowledgement with a JSON object, "empty" with 204
    "scope_ack_answer": "json",
    # seconds the old credential stays valid after a rotation
    "rotate_grace_s": 0,
    # forced dispositions: {"by_entry_id": {id: disp}, "by_sha256": {sha: disp}, "default": disp}
    "dispositions": {"by_entry_id": {}, "by_sha256": {}, "default": None},
    # status of a new freeze request
    "freeze_status": "pending_confirmation",
    # changes to 2xx JSON answers: {route: {"set": {member: value}, "omit": [member]}}
    "answer_overrides": {},
    # bytes of each request body kept in the recording (the rest is digested only)
    "record_body_limit": 1024 * 1024,
    # fraction (0 to 1) of collector and upload requests answered with a random fault
    "chaos": 0,
    # seed of the random faults; setting it (or chaos) starts the sequence again
    "chaos_seed": 0,
    # which requests the random faults touch: "all" (collector and upload requests)
    # or "uploads" (the content transfer only: tus and multipart part requests)
    "chaos_routes": "all",
}


class Recorder:
    """The recording of requests. A finished record is kept as its JSON text (with the
    few members the control API filters on), much smaller than the dict: a pass of
    many items makes several records per item."""

    def __init__(self, keep=True):
        self.keep = keep  # False: records serve the request's own checks and are then dropped
        self.records = []  # (seq, route, whether a verdict failed, JSON text)
        self.counter = itertools.count(1)

    def new(self, request, route):
        record = {
            "seq": next(self.counter),
            "time": now_rfc3339(),
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "route": route,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body_size": 0,
            "body_b64": "",
            "body_truncated": False,
            "verdicts": [],
            "status": None,
            "error_code": None,
        }
        record["_hash"] = hashlib.sha256()
        record["_kept"] = bytearray()
        return record

    @staticmethod
    def add_body(record, chunk, limit):
        record["_hash"].update(chunk)
        record["body_size"] += len(chunk)
        room = limit - len(record["_kept"])
        if room > 0:
            record["_kept"] += chunk[:room]
        if len(chunk) > max(room, 0):
            record["body_truncated"] = True

    def finish(self, record):
        if not self.keep:
            return
        kept = bytes(record.pop("_kept"))
        record["body_sha256"] = record.pop("_hash").hexdigest()
        record["body_b64"] = base64.b64encode(kept).decode("ascii")
        try:
            record["body_text"] = kept.decode("utf-8")
        except UnicodeDecodeError:
            record["body_text"] = None
        failed = any(not v["ok"] for v in record["verdicts"])
        self.records.append((record["seq"], record["route"], failed, json.dumps(record, default=str)))

    def select(self, since=0, route=None, failed=False):
        """The JSON texts of the records after since, of route (any when None), with a
        failed verdict only when failed."""
        return [text for seq, r, bad, text in self.records
                if seq > since and (route is None or r == route) and (not failed or bad)]


class Device:
    def __init__(self, device_id, credential, key_der, key_protection, token_sha256, enroll_body):
        self.device_id = device_id
        self.credential = credential
        self.old_credentials = {}  # credential -> monotonic expiry
        self.key_der = key_der
        self.key_protection = key_protection
        self.token_sha256 = token_sha256
        self.enroll_body = enroll_body
        self.acknowledged = {}  # scope version -> digest
        self.last_sequence = 0
        self.last_digest = None
        self.manifests = {}  # manifest_id -> Manifest
        self.commands = []  # queued commands not yet delivered (or not yet acknowledged)
        self.delivered = {}  # command_id -> command
        self.acks = []  # command acknowledgements received
        self.revoked = False
        self.pause_state = "active"
        self.state_changed_at = None  # datetime of the pause state in force, when known
        self.state_changes = []  # verified signed pause-state changes
        self.freezes = {}  # freeze_request_id -> freeze

    def summary(self):
        return {
            "device_id": self.device_id,
            "key_id": crypto.key_id(self.key_der),
            "key_protection": self.key_protection,
            "acknowledged": {str(k): v for k, v in self.acknowledged.items()},
            "last_sequence": self.last_sequence,
            "last_digest": self.last_digest,
            "manifests": list(self.manifests),
            "queued_commands": [c["command_id"] for c in self.commands],
            "acks": self.acks,
            "revoked": self.revoked,
            "pause_state": self.pause_state,
            "state_changed_at": rfc3339(self.state_changed_at) if self.state_changed_at else None,
            "freezes": list(self.freezes),
            "walks": self.walks(),
        }

    def walks(self):
        """Each walk of the device: the parts accepted (in order), whether its final
        part came, and whether a freeze was asked for it."""
        walks = {}
        for m in self.manifests.values():
            w = walks.setdefault(m["walk_id"], {"parts": [], "final": False, "frozen": False})
            w["parts"].append(m["body"]["walk"]["part"])
            w["final"] = w["final"] or m["body"]["walk"]["final"]
        for f in self.freezes.values():
            if f["walk_id"] in walks:
                walks[f["walk_id"]]["frozen"] = True
        return walks


# What a state file keeps (the recording, pending faults and requests in progress
# are not kept).
PERSISTED = ("config", "tokens", "devices", "sessions", "tus", "signatures", "objects", "raw", "freezes",
             "global_commands", "route_counts", "route_bytes")
STATE_FILE_FORMAT = 1


class State:
    def __init__(self, data_dir, base_config, state_file=None, keep_records=True):
        self.data_dir = data_dir
        self.keep_records = keep_records
        self.base_config = copy.deepcopy(base_config)
        self.state_file = state_file
        self.server_key = crypto.SigningKey()
        if state_file is not None and os.path.exists(state_file):
            self.reset(wipe=False)
            self.load()
        else:
            self.reset()

    def reset(self, wipe=True):
        self.config = copy.deepcopy(self.base_config)
        self.tokens = {}  # token -> None (unused) or device_id
        for token in self.config.pop("enrollment_tokens", []):
            self.tokens[token] = None
        self.devices = {}
        self.by_credential = {}
        # Credentials replaced by a rotation; refused like any unknown one, but
        # recorded apart, since a request already on its way may still carry one.
        self.superseded = set()
        self.sessions = {}  # upload_session_id -> session dict
        self.sessions_by_entry = {}  # (device, manifest, ordinal, protocol) -> session ids, oldest first
        self.tus = {}  # tus upload id -> resource dict
        self.signatures = {}  # tus signature -> upload_session_id
        self.objects = {}  # sha256 -> {"size", "path"}
        self.raw = {}  # name -> {"size", "sha256", "path"}
        self.freezes = {}  # freeze_request_id -> (device_id, freeze)
        self.global_commands = []  # commands for whichever device heartbeats next
        self.faults = []
        self.fault_ids = itertools.count(1)
        self.idempotency = {}
        self.route_counts = {}  # route -> requests received (control calls not counted)
        self.route_bytes = {}  # route -> request body bytes received (faulted requests included)
        # After a fault with "revoke": requests begun after its answer, and those answered 2xx.
        self.revocation = None
        self.recorder = Recorder(self.keep_records)
        if wipe and os.path.isdir(self.data_dir):
            for name in os.listdir(self.data_dir):
                shutil.rmtree(os.path.join(self.data_dir, name), ignore_errors=True)
        for sub in ("tus", "mp", "objects", "raw"):
            os.makedirs(os.path.join(self.data_dir, sub), mode=0o700, exist_ok=True)

    # state file ----------------------------------------------------------------
    def save(self):
        """Writes the state file (when there is one) by a rename, so that a server killed at
        any moment leaves either the previous state or this one."""
        if self.state_file is None:
            return
        snapshot = {name: getattr(self, name) for name in PERSISTED}
        snapshot["format"] = STATE_FILE_FORMAT
        snapshot["server_key"] = self.server_key.private_bytes()
        # Only finished requests can be replayed after a restart.
        snapshot["idempotency"] = {k: v for k, v in self.idempotency.items() if v["state"] == "done"}
        tmp = self.state_file + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            pickle.dump(snapshot, f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(tmp, self.state_file)

    def load(self):
        with open(self.state_file, "rb") as f:
            snapshot = pickle.load(f)  # our own file, written by save()
        if snapshot.get("format") != STATE_FILE_FORMAT:
            raise ValueError(f"{self.state_file}: not a state file of this server")
        for name in PERSISTED:
            setattr(self, name, snapshot.get(name, {}))
        self.idempotency = snapshot["idempotency"]
        self.server_key = crypto.SigningKey.from_private_bytes(snapshot["server_key"])
        self.sessions_by_entry = {}
        for session in self.sessions.values():
            self.index_session(session)
        self.by_credential = {}
        for device in self.devices.values():
            # Grace periods of old credentials are monotonic times of the previous process.
            device.old_credentials = {}
            self.by_credential[device.credential] = device
        # A PATCH cut short by the kill may have written more than the last saved offset;
        # what is in the file arrived in order, so the file's size is the offset.
        for resource in self.tus.values():
            try:
                size = os.path.getsize(resource["path"])
            except OSError:
                size = 0
            if size > resource["length"]:
                with open(resource["path"], "r+b") as f:
                    f.truncate(resource["length"])
                size = resource["length"]
            resource["offset"] = size

    # upload sessions -----------------------------------------------------------
    @staticmethod
    def session_key(device_id, manifest_id, ordinal, protocol):
        return (device_id, manifest_id, ordinal, protocol)

    def index_session(self, session):
        key = self.session_key(session["_device"], session["_manifest"], session["_ordinal"], session["protocol"])
        self.sessions_by_entry.setdefault(key, []).append(session["upload_session_id"])

    def add_session(self, session):
        self.sessions[session["upload_session_id"]] = session
        self.index_session(session)

    def open_session(self, device_id, manifest_id, ordinal, protocol):
        """The oldest session of an entry that is not completed, or None; looked up by
        entry, since a pass of many items begins as many uploads as it lists entries."""
        for sid in self.sessions_by_entry.get(self.session_key(device_id, manifest_id, ordinal, protocol), ()):
            session = self.sessions[sid]
            if not session["_completed"]:
                return session
        return None

    def count_request(self, route):
        self.route_counts[route] = self.route_counts.get(route, 0) + 1

    def counts(self):
        """What was accepted: manifests, items whose content the server has (verified
        uploads, or held), freeze requests, and requests per route; in all and per device."""
        def of(devices):
            manifests = 0
            needed, satisfied, verified, held, entries = set(), set(), set(), set(), set()
            uploads = 0
            freezes = 0
            for device in devices:
                manifests += len(device.manifests)
                freezes += len(device.freezes)
                for manifest in device.manifests.values():
                    uploads += len(manifest["verified"])
                    for e in manifest["body"]["entries"]:
                        key = (device.device_id, e["entry_id"])
                        entries.add(key)
                        d = manifest["dispositions"][e["ordinal"]]
                        if e["ordinal"] in manifest["verified"]:
                            verified.add(key)
                        elif d == "held" or (d == "needed" and e.get("size") == 0):
                            # an empty item is never uploaded: the client verifies it on its own
                            held.add(key)
                        if d == "needed":
                            needed.add(key)
            satisfied = verified | held
            return {"manifests_accepted": manifests, "entries": len(entries),
                    "items_verified": len(satisfied), "items_uploaded": len(verified),
                    "items_held": len(held - verified), "uploads_verified": uploads,
                    "items_needed": len(needed), "items_missing": len(needed - satisfied),
                    "freezes_requested": freezes}
        total = of(self.devices.values())
        total["devices"] = {d: of([dev]) for d, dev in self.devices.items()}
        total["requests"] = dict(sorted(self.route_counts.items()))
        total["requests_total"] = sum(self.route_counts.values())
        total["request_bytes"] = dict(sorted(self.route_bytes.items()))
        total["objects_bytes"] = sum(o["size"] for o in self.objects.values())
        total["after_revocation"] = dict(self.revocation) if self.revocation is not None else None
        return total

    def path(self, *parts):
        return os.path.join(self.data_dir, *parts)

    # faults ---------------------------------------------------------------
    def add_fault(self, spec):
        fault = dict(spec)
        fault["id"] = next(self.fault_ids)
        fault["remaining"] = int(fault.pop("count", 1))
        fault.setdefault("route", "*")
        self.faults.append(fault)
        return fault

    def take_fault(self, route):
        for fault in self.faults:
            if fault["remaining"] > 0 and fault["route"] in (route, "*"):
                fault["remaining"] -= 1
                return dict(fault)
        return None

    # devices --------------------------------------------------------------
    def device_for_credential(self, credential):
        device = self.by_credential.get(credential)
        if device is None:
            return None, "invalid_credential"
        if credential != device.credential:
            expiry = device.old_credentials.get(credential)
            if expiry is None or time.monotonic() > expiry:
                return None, "invalid_credential"
        return device, None

    def was_superseded(self, credential):
        if credential in self.superseded:
            return True
        device = self.by_credential.get(credential)
        return device is not None and credential != device.credential

    def scope_block(self, scope, requires_ack=True):
        document = scope["document"]
        block = {"version": scope["version"], "digest": crypto.json_digest(document),
                 "document": document}
        if requires_ack is not None:
            block["requires_ack"] = requires_ack
        return block

    def server_keys(self):
        return [{
            "key_id": self.server_key.key_id,
            "alg": "ES256",
            "public_key_spki": crypto.b64url_encode(self.server_key.der),
            "purposes": ["live-query", "prioritise", "server-key"],
            "not_after": rfc3339_after(30 * 86400),
        }]

    def summary(self):
        return {
            "config": self.config,
            "enrollment_tokens": {t: d for t, d in self.tokens.items()},
            "devices": {d: dev.summary() for d, dev in self.devices.items()},
            "sessions": {sid: public_session(s) for sid, s in self.sessions.items()},
            "tus": {tid: {k: v for k, v in r.items() if k != "path"} for tid, r in self.tus.items()},
            "objects": {sha: {"size": o["size"]} for sha, o in self.objects.items()},
            "raw": {n: {"size": r["size"], "sha256": r["sha256"]} for n, r in self.raw.items()},
            "freezes": {fid: f for fid, (_, f) in self.freezes.items()},
            "faults": [f for f in self.faults if f["remaining"] > 0],
            "server_key_id": self.server_key.key_id,
        }


def public_session(session):
    out = {k: v for k, v in session.items() if not k.startswith("_")}
    out["parts_received"] = {str(n): {"size": p["size"], "etag": p["etag"]}
                             for n, p in session.get("_parts", {}).items()}
    return out
