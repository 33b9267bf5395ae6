"""Self-tests of the reference server: its canonical JSON and signature code against
known vectors, and its collector API, uploads and control API over loopback.

Run: cd tests/server && /usr/bin/python3 -m unittest -v
"""

import base64
import datetime
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import crypto  # noqa: E402
import jcs  # noqa: E402
from state import now_rfc3339, parse_rfc3339, rfc3339, uuid7  # noqa: E402


class CanonicalJSONTests(unittest.TestCase):
    def test_member_order_by_utf16_units(self):
        self.assertEqual(jcs.canonical_string({"b": 1, "a": 2}), '{"a":2,"b":1}')
        self.assertEqual(jcs.canonical_string({"aa": 1, "a": 2}), '{"a":2,"aa":1}')
        # U+1F600 is D83D DE00 in UTF-16 and sorts before U+FF61.
        self.assertEqual(jcs.canonical_string({"\uff61": 1, "\U0001F600": 2}),
                         '{"\U0001F600":2,"\uff61":1}')
        self.assertEqual(jcs.canonical_string({"\u00e9": 1, "z": 2}), '{"z":2,"\u00e9":1}')

    def test_escapes(self):
        cases = [("\u001f", '"\\u001f"'), ("\u007f", '"\u007f"'), ("/", '"/"'), ("\u00e9", '"\u00e9"'),
                 ("\b\t\n\f\r", '"\\b\\t\\n\\f\\r"'), ('"\\', '"\\"\\\\"'), ("\u0000", '"\\u0000"')]
        for text, expected in cases:
            self.assertEqual(jcs.canonical_string(text), expected, repr(text))

    def test_integers(self):
        self.assertEqual(jcs.canonical_string(-9223372036854775808), "-9223372036854775808")
        self.assertEqual(jcs.parse(b"9007199254740991"), 9007199254740991)
        self.assertEqual(jcs.parse(b"-0"), 0)
        self.assertEqual(jcs.canonical_string(jcs.parse(b"-0")), "0")
        self.assertEqual(jcs.canonical_string([True, False, None, [], {}]), "[true,false,null,[],{}]")

    def test_parse_refusals(self):
        big = "[" * 257 + "]" * 257
        cases = [
            (b"-9223372036854775808", jcs.JCSError("integerOutOfRange", 0)),
            (b"9007199254740992", jcs.JCSError("integerOutOfRange", 0)),
            (b"1.0", jcs.JCSError("nonIntegerNumber", 0)),
            (b"1e3", jcs.JCSError("nonIntegerNumber", 0)),
            (b"01", jcs.JCSError("malformed", 0)),
            (b"", jcs.JCSError("malformed", 0)),
            (b"  ", jcs.JCSError("malformed", 2)),
            (b"\xef\xbb\xbf1", jcs.JCSError("malformed", 0)),
            (b"true x", jcs.JCSError("trailingContent", 5)),
            (b"truex", jcs.JCSError("trailingContent", 4)),
            (b"[1 2]", jcs.JCSError("malformed", 3)),
            (b"[1,]", jcs.JCSError("malformed", 3)),
            (b'{"a":1,"a":2}', jcs.JCSError("duplicateMember", None, "a")),
            (b'{"a":1,"a":}', jcs.JCSError("duplicateMember", None, "a")),
            (b'"\\uD800"', jcs.JCSError("loneSurrogate", 3)),
            (b'"\\uDC00"', jcs.JCSError("loneSurrogate", 3)),
            (b'"a\\xb"', jcs.JCSError("malformed", 3)),
            (b'"a\tb"', jcs.JCSError("malformed", 2)),
            (b'"abc', jcs.JCSError("malformed", 4)),
            (b"+1", jcs.JCSError("malformed", 0)),
            (b"-", jcs.JCSError("malformed", 0)),
            (big.encode(), jcs.JCSError("malformed", 256)),
        ]
        for text, expected in cases:
            with self.assertRaises(jcs.JCSError, msg=text) as ctx:
                jcs.parse(text)
            self.assertEqual(ctx.exception, expected, text)

    def test_parse_accepts(self):
        self.assertEqual(jcs.parse(b'"\\uD83D\\uDE00"'), "\U0001F600")
        deep = "[" * 256 + "]" * 256
        jcs.parse(deep.encode())
        # Canonically equivalent names are one member.
        with self.assertRaises(jcs.JCSError):
            jcs.parse('{"\u00e9":1,"e\u0301":2}'.encode())
        value = {"z": [1, -2, "x/y"], "a": {"\u00e9": None, "b": True}, "m": "\u2028\u0007"}
        text = jcs.canonical_bytes(value)
        self.assertEqual(jcs.canonical_bytes(jcs.parse(text)), text)
        self.assertTrue(jcs.is_canonical(text))
        self.assertFalse(jcs.is_canonical(b'{"b":1,"a":2}'))
        self.assertFalse(jcs.is_canonical(b'{"a": 2}'))
        self.assertFalse(jcs.is_canonical(b'"a\\/b"'))


class CanonicalizePeerTests(unittest.TestCase):
    """npm's canonicalize (RFC 8785) agrees with ours on integer-only values."""

    PEERS = os.path.join(HERE, "..", "peers")

    def test_same_text_as_npm_canonicalize(self):
        if shutil.which("node") is None or not os.path.isdir(
                os.path.join(self.PEERS, "node_modules", "canonicalize")):
            self.skipTest("npm peers not installed")
        values = [
            {"b": 1, "a": "\u001f\u007f/\u00e9\u2028", "aa": [True, None, -0, 9007199254740991]},
            {"\U0001F600": 1, "\uff61": 2, "\u00e9": {"z": {}, "": []}, "A": "\b\t\n\f\r\"\\\u0000"},
            ["x", [], {}, -9007199254740991, "\U0001F600\ud7ff\ue000"],
        ]
        script = ('import canonicalize from "canonicalize"; import {readFileSync} from "fs";'
                  'const v = JSON.parse(readFileSync(0, "utf8"));'
                  'process.stdout.write(JSON.stringify(v.map(x => canonicalize(x))));')
        out = subprocess.run(["node", "--input-type=module", "-e", script], cwd=self.PEERS,
                             input=json.dumps(values).encode(), capture_output=True, check=True).stdout
        self.assertEqual(json.loads(out), [jcs.canonical_string(v) for v in values])


class DigestAndSignatureTests(unittest.TestCase):
    def test_list_digests(self):
        self.assertEqual(crypto.entries_text([
            {"ordinal": 2, "entry_id": "b", "sha256": None},
            {"ordinal": 1, "entry_id": "a", "sha256": "x"}]), "1:a:x|2:b:")
        self.assertEqual(crypto.members_digest([("b", "1"), ("a", "2")]), crypto.sha256_hex("a:2|b:1"))
        self.assertEqual(crypto.members_digest([("a", "2"), ("a", "1")]), crypto.sha256_hex("a:1|a:2"))
        empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        self.assertEqual(crypto.members_digest([]), empty)
        self.assertEqual(crypto.entries_digest([]), empty)

    def test_base64url(self):
        data = bytes([0xfb, 0xff, 0xbf, 0x00])
        self.assertEqual(base64.b64encode(data), b"+/+/AA==")
        self.assertEqual(crypto.b64url_encode(data), "-_-_AA")
        self.assertEqual(crypto.b64url_decode("-_-_AA"), data)
        for bad in ("+/+/AA", "-_-_AA==", "a", "ab$c"):
            self.assertIsNone(crypto.b64url_decode(bad), bad)

    def test_signing_input(self):
        digest = "a" * 64
        self.assertEqual(len(crypto.signing_input("manifest", digest)), 93)
        self.assertEqual(crypto.signing_input("enroll", digest),
                         b"quintar-collector/1\nenroll\n" + digest.encode())

    def test_signed_object_checks(self):
        key = crypto.SigningKey()
        other = crypto.SigningKey()
        body = {"b": 1, "a": "x/y"}
        signed = key.sign(body, "manifest", now_rfc3339())
        self.assertEqual(len(signed["envelope"]["signature"]["value"]), 86)
        self.assertEqual(crypto.verify_signed_object(signed, key.der, "manifest"), (True, "ok"))
        # generated_at and extra members lie outside the signature.
        signed["envelope"]["generated_at"] = "2000-01-01T00:00:00Z"
        signed["envelope"]["extra"] = 1
        self.assertTrue(crypto.verify_signed_object(signed, key.der, "manifest")[0])
        self.assertEqual(crypto.verify_signed_object(signed, key.der, "freeze")[1], "bad_signature")
        self.assertEqual(crypto.verify_signed_object(signed, other.der, "manifest")[1], "wrong_key_id")
        upper = dict(signed, digest=signed["digest"].upper())
        self.assertEqual(crypto.verify_signed_object(upper, key.der, "manifest")[1], "digest_mismatch")
        sig = signed["envelope"]["signature"]
        raw = crypto.b64url_decode(sig["value"])
        r, s = raw[:32], int.from_bytes(raw[32:], "big")
        flipped = r + (crypto.P256_N - s).to_bytes(32, "big")
        digest = signed["digest"]
        self.assertTrue(crypto.verify_signature(crypto.b64url_encode(flipped), key.der, "manifest", digest))
        for bad in (raw[:63], raw + b"\0", r + b"\0" * 32, b"\0" * 32 + raw[32:],
                    r + crypto.P256_N.to_bytes(32, "big")):
            self.assertFalse(crypto.verify_signature(crypto.b64url_encode(bad), key.der, "manifest", digest))
        self.assertFalse(crypto.verify_signature(sig["value"] + "=", key.der, "manifest", digest))
        lower_alg = json.loads(json.dumps(signed))
        lower_alg["envelope"]["signature"]["alg"] = "es256"
        self.assertEqual(crypto.verify_signed_object(lower_alg, key.der, "manifest")[1], "wrong_alg")
        self.assertIsNone(crypto.parse_signed_object({"body": 1, "digest": 5, "envelope": {}}))
        self.assertIsNone(crypto.parse_signed_object({"body": 1, "digest": "x", "envelope": []}))

    def test_spki_must_be_uncompressed_p256(self):
        key = crypto.SigningKey()
        self.assertEqual(len(key.der), 91)
        self.assertIsNotNone(crypto.load_p256_spki(key.der))
        self.assertIsNone(crypto.load_p256_spki(key.der[:-1]))
        self.assertEqual(len(crypto.b64url_encode(key.der)), 122)


class Client:
    """A small http(s) client over http.client, speaking what the collector speaks."""

    def __init__(self, ready):
        self.ready = ready
        self.credential = None
        self.ctx = None
        if ready["ca_file"]:
            self.ctx = ssl.create_default_context(cafile=ready["ca_file"])

    def request(self, method, url, body=None, headers=None):
        u = urllib.parse.urlsplit(url)
        if u.scheme == "https":
            conn = http.client.HTTPSConnection(u.hostname, u.port, context=self.ctx, timeout=30)
        else:
            conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        path = u.path + ("?" + u.query if u.query else "")
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict(resp.getheaders()), data

    def api(self, method, path, value=None, canonical=True, key=None, auth=True, raw=None):
        headers = {"Accept": "application/json"}
        body = raw
        if value is not None:
            body = jcs.canonical_bytes(value) if canonical else json.dumps(value).encode()
        if body is not None:
            headers["Content-Type"] = "application/json"
        if method == "POST":
            headers["Idempotency-Key"] = key or uuid7()
        if auth and self.credential:
            headers["Authorization"] = "Bearer " + self.credential
        status, hdrs, data = self.request(method, self.ready["base_url"] + path, body, headers)
        return status, (json.loads(data) if data else None)

    def control(self, method, path, value=None):
        body = json.dumps(value).encode() if value is not None else None
        status, _, data = self.request(method, self.ready["control_url"] + path, body,
                                       {"Content-Type": "application/json"} if body else {})
        return status, json.loads(data) if data else None


def start_server(*extra):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "reference_server.py"), *extra],
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError("server did not start")
    return proc, json.loads(line)


TOKEN = "xzr_test-Token_1"


class ServerTestBase(unittest.TestCase):
    ARGS = ("--http",)

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.ready = start_server(*cls.ARGS, "--enrollment-token", TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.rc = cls.proc.wait(timeout=10)
        cls.proc.stdout.close()

    def setUp(self):
        self.c = Client(self.ready)
        self.assertEqual(self.c.control("POST", "/reset")[0], 200)
        self.device_key = crypto.SigningKey()

    # a collector's steps ---------------------------------------------------
    def enroll(self, token=TOKEN, key=None):
        k = key or self.device_key
        body = {"spec": "quintar-collector/1", "kind": "enroll",
                "enrollment_token_sha256": crypto.sha256_hex(token),
                "public_key_spki": crypto.b64url_encode(k.der), "key_protection": "software",
                "platform": "linux", "os_version": "12", "tool": "orvo-collector-mac/0.2.0",
                "device_label": "test", "requested_at": now_rfc3339(), "home": "/home/c", "account_id": None}
        signed = k.sign(body, "enroll", now_rfc3339(), {"enrollment_token": token})
        return self.c.api("POST", "/enroll", signed, auth=False)

    def enrolled(self):
        status, answer = self.enroll()
        self.assertEqual(status, 200, answer)
        self.c.credential = answer["credential"]
        self.device_id = answer["device_id"]
        self.enrollment = answer
        return answer

    def acknowledge(self, block):
        body = {"spec": "quintar-collector/1", "kind": "scope_ack", "device_id": self.device_id,
                "version": block["version"], "scope_digest": block["digest"], "acknowledged_at": now_rfc3339()}
        return self.c.api("POST", f"/scope/{block['version']}/ack",
                          self.device_key.sign(body, "scope-ack", now_rfc3339()))

    def entry(self, ordinal, content, **over):
        e = {"ordinal": ordinal, "entry_id": uuid7(), "observation": "present",
             "source": {"kind": "file", "provider": "fs"}, "locator": f"/home/c/Documents/f{ordinal}",
             "provider_ids": None, "size": len(content), "sha256": hashlib.sha256(content).hexdigest(),
             "mime": "text/plain", "tier": "T1", "times": {"source": "fs", "mtime": "2024-01-01T00:00:00Z"},
             "xattrs": [], "parent_entry_id": None, "record": None, "flags": []}
        e.update(over)
        return e

    def manifest(self, entries, sequence=1, previous=None, walk_id="walk-1"):
        enrollment = self.enrollment
        body = {"spec": "quintar-collector/1", "kind": "full", "manifest_id": uuid7(),
                "device_id": self.device_id, "holding": enrollment["holding"], "sequence": sequence,
                "previous_digest": previous,
                "walk": {"walk_id": walk_id, "part": 0, "final": True, "started_at": now_rfc3339(),
                         "completed_at": now_rfc3339()},
                "scope": {"version": enrollment["scope"]["version"], "digest": enrollment["scope"]["digest"]},
                "exclusions_version": "quintar-exclusions/1",
                "collector": {"tool": "t", "platform": "linux", "os_version": "12", "home": None,
                              "account_id": None},
                "live_query_id": None, "entries_sha256": crypto.entries_digest(entries), "entries": entries}
        return body, self.device_key.sign(body, "manifest", now_rfc3339())

    def ready_with_scope(self):
        self.enrolled()
        status, answer = self.acknowledge(self.enrollment["scope"])
        self.assertEqual(status, 200, answer)

    def requests(self, route):
        return self.c.control("GET", "/requests?route=" + route)[1]["requests"]


class ServerFlowTests(ServerTestBase):
    def test_enrollment_answer_and_token_rules(self):
        answer = self.enrolled()
        self.assertEqual(answer["key_id"], self.device_key.key_id)
        scope = answer["scope"]
        self.assertEqual(scope["digest"], crypto.json_digest(scope["document"]))
        self.assertTrue(scope["requires_ack"])
        self.assertEqual(set(answer["limits"]), {"max_manifest_entries", "max_manifest_bytes",
                                                 "max_object_bytes", "t1_max_bytes", "t2_max_bytes"})
        key = answer["server_keys"][0]
        self.assertEqual(key["key_id"], crypto.sha256_hex(crypto.b64url_decode(key["public_key_spki"])))
        # The token is one-time; an unknown token is refused.
        self.assertEqual(self.enroll(key=crypto.SigningKey())[1]["error"]["code"], "enrollment_token_used")
        status, err = self.enroll(token="xzr_other", key=crypto.SigningKey())
        self.assertEqual((status, err["error"]["code"]), (403, "invalid_enrollment_token"))
        verdicts = {v["check"]: v["ok"] for v in self.requests("enroll")[0]["verdicts"]}
        self.assertTrue(verdicts["canonical"] and verdicts["signature:enroll"] and verdicts["digest"])

    def test_enrollment_refuses_bad_signature_digest_and_form(self):
        other = crypto.SigningKey()
        body = {"spec": "quintar-collector/1", "kind": "enroll", "enrollment_token_sha256": crypto.sha256_hex(TOKEN),
                "public_key_spki": crypto.b64url_encode(self.device_key.der), "key_protection": "software",
                "platform": "linux", "os_version": "12", "tool": "t", "device_label": "d",
                "requested_at": now_rfc3339(), "home": None, "account_id": None}
        signed = other.sign(body, "enroll", now_rfc3339(), {"enrollment_token": TOKEN})
        signed["envelope"]["signature"]["key_id"] = self.device_key.key_id
        status, err = self.c.api("POST", "/enroll", signed, auth=False)
        self.assertEqual((status, err["error"]["code"]), (401, "invalid_signature"))
        good = self.device_key.sign(body, "enroll", now_rfc3339(), {"enrollment_token": TOKEN})
        status, err = self.c.api("POST", "/enroll", dict(good, digest="0" * 64), auth=False)
        self.assertEqual(err["error"]["code"], "digest_mismatch")
        status, err = self.c.api("POST", "/enroll", good, canonical=False, auth=False)
        self.assertEqual((status, err["error"]["code"]), (400, "non_canonical_body"))
        status, err = self.c.api("POST", "/enroll", auth=False, raw=b'{"body":1.5}')
        self.assertEqual((status, err["error"]["code"]), (400, "invalid_json"))
        missing = dict(body)
        del missing["home"]
        status, err = self.c.api("POST", "/enroll", self.device_key.sign(missing, "enroll", now_rfc3339(),
                                                                         {"enrollment_token": TOKEN}), auth=False)
        self.assertEqual(err["error"]["code"], "invalid_body")
        self.assertEqual(err["error"]["details"][0]["field"], "body.home")

    def test_idempotency_replay_and_conflict(self):
        key = uuid7()
        body = {"spec": "quintar-collector/1", "kind": "enroll", "enrollment_token_sha256": crypto.sha256_hex(TOKEN),
                "public_key_spki": crypto.b64url_encode(self.device_key.der), "key_protection": "software",
                "platform": "linux", "os_version": "12", "tool": "t", "device_label": "d",
                "requested_at": now_rfc3339(), "home": None, "account_id": None}
        signed = self.device_key.sign(body, "enroll", now_rfc3339(), {"enrollment_token": TOKEN})
        first = self.c.api("POST", "/enroll", signed, key=key, auth=False)
        again = self.c.api("POST", "/enroll", signed, key=key, auth=False)
        self.assertEqual(first, again)
        signed["envelope"]["generated_at"] = "2001-01-01T00:00:00Z"
        status, err = self.c.api("POST", "/enroll", signed, key=key, auth=False)
        self.assertEqual((status, err["error"]["code"]), (409, "idempotency_conflict"))

    def test_scope_and_acknowledgement(self):
        self.enrolled()
        status, answer = self.c.api("GET", "/scope")
        self.assertEqual(status, 200)
        block = answer["effective"]
        bad = dict(block, digest="f" * 64)
        status, err = self.acknowledge(bad)
        self.assertEqual((status, err["error"]["code"]), (409, "scope_digest_mismatch"))
        status, answer = self.acknowledge(block)
        self.assertEqual((status, answer["acknowledged"]), (200, True))
        self.assertFalse(self.c.api("GET", "/scope")[1]["effective"]["requires_ack"])
        # The firm asks again for the scope acknowledged: asked until acknowledged once more.
        self.assertEqual(self.c.control("POST", "/scope/reask")[1], {"reasked": block["version"]})
        self.assertTrue(self.c.api("GET", "/scope")[1]["effective"]["requires_ack"])
        self.assertEqual(self.acknowledge(block)[0], 200)
        self.assertFalse(self.c.api("GET", "/scope")[1]["effective"]["requires_ack"])
        doc = {"version": 2, "sources": [{"provider": "fs", "roots": ["~/Work"]}]}
        self.c.control("POST", "/config", {"pending_scope": {"version": 2, "document": doc},
                                           "scope_ack_answer": "empty"})
        pending = self.c.api("GET", "/scope")[1]["pending"]
        self.assertEqual(pending["digest"], crypto.json_digest(doc))
        status, answer = self.acknowledge(pending)
        self.assertEqual((status, answer), (204, None))
        self.assertEqual(self.c.api("GET", "/scope")[1]["effective"]["version"], 2)

    def test_manifest_chain_and_dispositions(self):
        self.ready_with_scope()
        entries = [self.entry(0, b"hello"), self.entry(1, b"x", flags=["symlink"]),
                   self.entry(2, b"", sha256=None, observation="missing")]
        body, signed = self.manifest(entries)
        status, answer = self.c.api("POST", "/manifests", signed)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["digest"], crypto.json_digest(body))
        self.assertEqual(answer["dispositions"], {"needed": [0], "held": [], "out_of_scope": [],
                                                  "not_transferable": [1, 2]})
        # Resending the same manifest gets the same answer; the chain must continue.
        self.assertEqual(self.c.api("POST", "/manifests", signed)[1], answer)
        _, again = self.manifest([self.entry(0, b"a")], sequence=1, previous=None)
        self.assertEqual(self.c.api("POST", "/manifests", again)[1]["error"]["code"], "sequence_conflict")
        _, broken = self.manifest([self.entry(0, b"a")], sequence=2, previous="0" * 64)
        self.assertEqual(self.c.api("POST", "/manifests", broken)[1]["error"]["code"], "chain_mismatch")
        body2, chained = self.manifest([self.entry(0, b"a")], sequence=2, previous=answer["digest"])
        self.assertEqual(self.c.api("POST", "/manifests", chained)[0], 200)
        wrong = dict(body2, manifest_id=uuid7(), sequence=3, previous_digest=crypto.json_digest(body2),
                     entries_sha256="0" * 64)
        status, err = self.c.api("POST", "/manifests", self.device_key.sign(wrong, "manifest", now_rfc3339()))
        self.assertEqual((status, err["error"]["code"]), (400, "entries_digest_mismatch"))
        forged = crypto.SigningKey().sign(dict(wrong, entries_sha256=crypto.entries_digest(wrong["entries"])),
                                          "manifest", now_rfc3339())
        self.assertEqual(self.c.api("POST", "/manifests", forged)[1]["error"]["code"], "invalid_signature")

    def test_manifest_needs_acknowledged_scope(self):
        self.enrolled()
        _, signed = self.manifest([self.entry(0, b"a")])
        status, err = self.c.api("POST", "/manifests", signed)
        self.assertEqual((status, err["error"]["code"]), (409, "scope_not_acknowledged"))

    def upload_tus(self, session, content, chunk):
        location = self.create_tus(session, content)
        offset = 0
        while offset < len(content):
            piece = content[offset:offset + chunk]
            status, headers, _ = self.c.request("PATCH", location, piece, {
                "Tus-Resumable": "1.0.0", "x-signature": session["signature"],
                "Content-Type": "application/offset+octet-stream", "Upload-Offset": str(offset)})
            self.assertEqual(status, 204)
            offset = int(headers["Upload-Offset"])
        return location

    def create_tus(self, session, content):
        status, headers, _ = self.c.request("POST", session["endpoint"], None, {
            "Tus-Resumable": "1.0.0", "x-signature": session["signature"], "Upload-Length": str(len(content)),
            "Upload-Metadata": ",".join([
                "bucketName " + base64.b64encode(session["bucket"].encode()).decode(),
                "contentType " + base64.b64encode(session["content_type"].encode()).decode(),
                "objectName " + base64.b64encode(session["object_key"].encode()).decode()])})
        self.assertEqual(status, 201)
        return urllib.parse.urljoin(session["endpoint"], headers["Location"])

    def test_tus_upload_complete_verified_then_held(self):
        self.ready_with_scope()
        content = os.urandom(10000)
        _, signed = self.manifest([self.entry(0, content)])
        answer = self.c.api("POST", "/manifests", signed)[1]
        mid = answer["manifest_id"]
        self.c.control("POST", "/config", {"chunk_size_bytes": 4096, "tus_location": "relative"})
        status, session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                                     {"supported_upload_protocols": ["tus", "s3_multipart"]})
        self.assertEqual((status, session["protocol"], session["chunk_size_bytes"]), (200, "tus", 4096))
        status, err = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                                 {"upload_session_id": session["upload_session_id"]}, canonical=False)
        self.assertEqual((status, err["error"]["code"]), (409, "upload_incomplete"))
        location = self.upload_tus(session, content, 4096)
        status, headers, _ = self.c.request("HEAD", location, None, {
            "Tus-Resumable": "1.0.0", "x-signature": session["signature"]})
        self.assertEqual((status, headers["Upload-Offset"], headers["Upload-Length"]), (200, "10000", "10000"))
        status, done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                                  {"upload_session_id": session["upload_session_id"]}, canonical=False)
        self.assertEqual((status, done["transfer_status"]), (200, "verified"))
        self.assertEqual(done["server_sha256"], hashlib.sha256(content).hexdigest())
        status, _, stored = self.c.request("GET", self.ready["control_url"] + "/objects/" + done["server_sha256"])
        self.assertEqual(stored, content)
        _, signed2 = self.manifest([self.entry(0, content)], sequence=2, previous=answer["digest"])
        self.assertEqual(self.c.api("POST", "/manifests", signed2)[1]["dispositions"]["held"], [0])
        patches = self.requests("tus_patch")
        self.assertEqual([r["body_size"] for r in patches], [4096, 4096, 1808])

    def test_content_verified_through_another_entry_is_not_needed_again(self):
        self.ready_with_scope()
        content = os.urandom(5000)
        _, signed = self.manifest([self.entry(0, content), self.entry(1, content)])
        answer = self.c.api("POST", "/manifests", signed)[1]
        mid = answer["manifest_id"]
        self.assertEqual(answer["dispositions"]["needed"], [0, 1])
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.upload_tus(session, content, session["chunk_size_bytes"])
        status, done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                                  {"upload_session_id": session["upload_session_id"]}, canonical=False)
        self.assertEqual((status, done["transfer_status"]), (200, "verified"))
        # The second entry's bytes are held now: its begin is refused as not needed.
        status, err = self.c.api("POST", f"/manifests/{mid}/entries/1/upload",
                                 {"supported_upload_protocols": ["tus", "s3_multipart"]})
        self.assertEqual((status, err["error"]["code"]), (409, "upload_not_needed"))
        counts = self.c.control("GET", "/counts")[1]
        self.assertEqual((counts["items_missing"], counts["items_uploaded"], counts["items_held"]), (0, 1, 1))
        self.assertEqual(counts["objects_bytes"], 5000)
        self.assertEqual(counts["request_bytes"]["tus_patch"], 5000)

    def test_tus_refusals_and_dropped_patch(self):
        self.ready_with_scope()
        content = b"0123456789"
        _, signed = self.manifest([self.entry(0, content)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        base = {"Tus-Resumable": "1.0.0", "x-signature": session["signature"]}
        status, _, _ = self.c.request("POST", session["endpoint"], None, dict(base, **{"Upload-Length": "9"}))
        self.assertEqual(status, 400)
        status, _, _ = self.c.request("POST", session["endpoint"], None, {"Tus-Resumable": "0.2.2"})
        self.assertEqual(status, 412)
        meta = ("bucketName " + base64.b64encode(b"evidence").decode() + ",contentType "
                + base64.b64encode(b"text/plain").decode() + ",objectName "
                + base64.b64encode(session["object_key"].encode()).decode())
        status, headers, _ = self.c.request("POST", session["endpoint"], None, dict(
            base, **{"Upload-Length": "10", "Upload-Metadata": meta}))
        self.assertEqual(status, 201)
        location = headers["Location"]
        patch = dict(base, **{"Content-Type": "application/offset+octet-stream"})
        status, _, _ = self.c.request("PATCH", location, b"abc", dict(patch, **{"Upload-Offset": "4"}))
        self.assertEqual(status, 409)
        status, _, _ = self.c.request("PATCH", location, b"abc", dict(
            patch, **{"Upload-Offset": "0", "Authorization": "Bearer x"}))
        self.assertEqual(status, 400)
        self.c.control("POST", "/faults", {"route": "tus_patch", "drop_after_bytes": 4})
        with self.assertRaises((http.client.HTTPException, ConnectionError, OSError)):
            self.c.request("PATCH", location, content, dict(patch, **{"Upload-Offset": "0"}))
        status, headers, _ = self.c.request("HEAD", location, None, base)
        self.assertEqual((status, headers["Upload-Offset"]), (200, "4"))
        status, headers, _ = self.c.request("PATCH", location, content[4:], dict(patch, **{"Upload-Offset": "4"}))
        self.assertEqual((status, headers["Upload-Offset"]), (204, "10"))
        self.c.control("POST", "/tus/" + location.rsplit("/", 1)[1] + "/expire")
        self.assertEqual(self.c.request("HEAD", location, None, base)[0], 410)

    def test_client_gone_mid_patch_keeps_the_offset_of_what_arrived(self):
        self.ready_with_scope()
        content = os.urandom(300000)
        _, signed = self.manifest([self.entry(0, content)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        location = self.create_tus(session, content)
        tus = {"Tus-Resumable": "1.0.0", "x-signature": session["signature"]}
        upload_file = os.path.join(self.ready["data_dir"], "tus", location.rsplit("/", 1)[1])
        u = urllib.parse.urlsplit(location)
        with socket.create_connection((u.hostname, u.port)) as sock:
            if self.ready["ca_file"]:
                sock = ssl.create_default_context(cafile=self.ready["ca_file"]).wrap_socket(
                    sock, server_hostname="127.0.0.1")
            head = (f"PATCH {u.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                    f"x-signature: {session['signature']}\r\nContent-Type: application/offset+octet-stream\r\n"
                    f"Upload-Offset: 0\r\nContent-Length: 300000\r\n\r\n")
            sock.sendall(head.encode() + content[:120000])
            deadline = time.monotonic() + 10
            while os.path.getsize(upload_file) < 120000 and time.monotonic() < deadline:
                time.sleep(0.02)
            sock.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, headers, _ = self.c.request("HEAD", location, None, tus)
            if headers["Upload-Offset"] != "0":
                break
            time.sleep(0.05)
        self.assertEqual((status, headers["Upload-Offset"]), (200, "120000"))
        status, headers, _ = self.c.request("PATCH", location, content[120000:], dict(tus, **{
            "Content-Type": "application/offset+octet-stream", "Upload-Offset": "120000"}))
        self.assertEqual(status, 204)
        done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                          {"upload_session_id": session["upload_session_id"]}, canonical=False)[1]
        self.assertEqual(done["transfer_status"], "verified")

    def test_multipart_upload(self):
        self.ready_with_scope()
        content = os.urandom(10)
        _, signed = self.manifest([self.entry(0, content)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        self.c.control("POST", "/config", {"upload_mode": "multipart", "chunk_size_bytes": 4})
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.assertEqual(session["protocol"], "s3_multipart")
        self.assertEqual([(p["part_number"], p["offset_bytes"], p["size_bytes"]) for p in session["parts"]],
                         [(1, 0, 4), (2, 4, 4), (3, 8, 2)])
        self.assertEqual(self.c.request("PUT", session["parts"][0]["url"], b"abc")[0], 400)
        etags = []
        for part in session["parts"][:2]:
            status, headers, _ = self.c.request("PUT", part["url"],
                                                content[part["offset_bytes"]:part["offset_bytes"] + 4])
            self.assertEqual(status, 200)
            etags.append(headers["ETag"])
        self.assertEqual(etags[0], '"' + hashlib.md5(content[:4]).hexdigest() + '"')
        # A second begin resumes the same session and names the held parts.
        again = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                           {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.assertEqual(again["upload_session_id"], session["upload_session_id"])
        self.assertEqual([p["uploaded"] for p in again["parts"]], [True, True, False])
        self.c.control("POST", "/faults", {"route": "mp_put", "status": 503, "retry_after": 2})
        status, headers, _ = self.c.request("PUT", again["parts"][2]["url"], content[8:])
        self.assertEqual((status, headers["Retry-After"]), (503, "2"))
        status, headers, _ = self.c.request("PUT", again["parts"][2]["url"], content[8:])
        etags.append(headers["ETag"])
        parts = [{"part_number": i + 1, "etag": e} for i, e in enumerate(etags)]
        wrong = [dict(parts[0], etag='"x"')] + parts[1:]
        path = f"/manifests/{mid}/entries/0/complete"
        status, err = self.c.api("POST", path, {"upload_session_id": session["upload_session_id"],
                                                "parts": wrong}, canonical=False)
        self.assertEqual((status, err["error"]["code"]), (409, "parts_mismatch"))
        status, done = self.c.api("POST", path, {"upload_session_id": session["upload_session_id"],
                                                 "parts": parts}, canonical=False)
        self.assertEqual((status, done["transfer_status"]), (200, "verified"))

    def test_fresh_upload_sessions_give_a_new_session_for_every_begin(self):
        self.ready_with_scope()
        content = os.urandom(10)
        _, signed = self.manifest([self.entry(0, content)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        self.c.control("POST", "/config", {"fresh_upload_sessions": True, "chunk_size_bytes": 4})
        begin = f"/manifests/{mid}/entries/0/upload"
        body = {"supported_upload_protocols": ["tus", "s3_multipart"]}
        first = self.c.api("POST", begin, body)[1]
        location = self.create_tus(first, content)
        second = self.c.api("POST", begin, body)[1]
        self.assertNotEqual(second["upload_session_id"], first["upload_session_id"])
        self.assertNotEqual(second["signature"], first["signature"])
        # Only the session that created the upload reaches it.
        head = {"Tus-Resumable": "1.0.0"}
        self.assertEqual(self.c.request("HEAD", location, None, dict(head, **{"x-signature": second["signature"]}))[0],
                         403)
        self.assertEqual(self.c.request("HEAD", location, None, dict(head, **{"x-signature": first["signature"]}))[0],
                         200)

    def test_complete_reports_a_digest_mismatch(self):
        self.ready_with_scope()
        _, signed = self.manifest([self.entry(0, b"expected!", sha256="1" * 64)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.upload_tus(session, b"expected!", 100)
        status, done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                                  {"upload_session_id": session["upload_session_id"]}, canonical=False)
        self.assertEqual((status, done["transfer_status"]), (200, "digest_mismatch"))
        self.assertEqual(done["server_sha256"], hashlib.sha256(b"expected!").hexdigest())

    def test_snapshot_request_and_result(self):
        self.ready_with_scope()
        a, b = self.entry(0, b"a"), self.entry(1, b"b", flags=["unstable"])
        _, signed = self.manifest([a, b], walk_id="walk-9")
        answer = self.c.api("POST", "/manifests", signed)[1]
        self.c.control("POST", "/config", {"strict_members": True})
        withheld = sorted([{"entry_id": b["entry_id"], "reason": "unstable"}], key=lambda w: w["entry_id"])
        body = {"spec": "quintar-collector/1", "kind": "freeze_request", "device_id": self.device_id,
                "walk_id": "walk-9", "manifest_ids": [answer["manifest_id"]], "command_id": None,
                "members_digest": crypto.members_digest([(a["entry_id"], a["sha256"])]), "withheld": withheld}
        # a was needed and never uploaded, so the server counts no member.
        status, err = self.c.api("POST", "/snapshots", self.device_key.sign(body, "freeze", now_rfc3339()))
        self.assertEqual((status, err["error"]["code"]), (409, "members_digest_mismatch"))
        body["members_digest"] = crypto.members_digest([])
        key = uuid7()
        signed_freeze = self.device_key.sign(body, "freeze", now_rfc3339())
        status, freeze = self.c.api("POST", "/snapshots", signed_freeze, key=key)
        self.assertEqual((status, freeze["walk_id"], freeze["status"]), (201, "walk-9", "pending_confirmation"))
        other = self.device_key.sign(dict(body, command_id="c1"), "freeze", now_rfc3339())
        self.assertEqual(self.c.api("POST", "/snapshots", other, key=key)[1]["error"]["code"],
                         "idempotency_conflict")
        fid = freeze["freeze_request_id"]
        self.c.control("POST", f"/snapshots/{fid}", {"confirm": True})
        status, result = self.c.api("GET", f"/snapshots/{fid}")
        self.assertEqual((status, result["status"], result["batch_count"]), (200, "confirmed", 1))
        get = self.requests("snapshot_get")[0]
        self.assertTrue(all(v["ok"] for v in get["verdicts"]), get["verdicts"])

    def test_parts_in_order_and_freezes_of_whole_walks(self):
        self.ready_with_scope()

        def part(index, final, sequence, previous, walk_id="walk-p"):
            body, signed = self.manifest([self.entry(0, b"p%d" % sequence)], sequence=sequence, previous=previous,
                                         walk_id=walk_id)
            body["walk"].update(part=index, final=final)
            signed = self.device_key.sign(body, "manifest", now_rfc3339())
            status, answer = self.c.api("POST", "/manifests", signed)
            self.assertEqual(status, 200, answer)
            verdicts = {v["check"]: v["ok"] for v in self.requests("manifests")[-1]["verdicts"]}
            return answer, verdicts["part_order"]

        first, ok = part(0, False, 1, None)
        self.assertTrue(ok)

        def freeze(manifest_ids):
            body = {"spec": "quintar-collector/1", "kind": "freeze_request", "device_id": self.device_id,
                    "walk_id": "walk-p", "manifest_ids": manifest_ids, "command_id": None,
                    "members_digest": crypto.members_digest([]), "withheld": []}
            return self.c.api("POST", "/snapshots", self.device_key.sign(body, "freeze", now_rfc3339()))

        # The walk has not ended: no freeze.
        status, err = freeze([first["manifest_id"]])
        self.assertEqual((status, err["error"]["code"]), (422, "walk_incomplete"))
        # Part 0 again (a collector that lost its place) is recorded as out of order.
        again, ok = part(0, True, 2, first["digest"])
        self.assertFalse(ok)
        status, err = freeze([again["manifest_id"]])
        self.assertEqual((status, err["error"]["code"]), (422, "walk_incomplete"))
        status, _ = freeze([first["manifest_id"], again["manifest_id"]])
        self.assertEqual(status, 201)
        # After its final part a walk takes no more parts.
        _, ok = part(2, True, 3, again["digest"])
        self.assertFalse(ok)
        walk = self.c.control("GET", "/state")[1]["devices"][self.device_id]["walks"]["walk-p"]
        self.assertEqual(walk, {"parts": [0, 0, 2], "final": True, "frozen": True})

    def test_heartbeat_commands_and_state_change(self):
        self.enrolled()
        queued = self.c.control("POST", "/commands", {"commands": [{"type": "walk", "params": {"kind": "delta"}},
                                                                  {"type": "rotate"}]})[1]["queued"]
        change_body = {"spec": "quintar-collector/1", "kind": "pause_state", "device_id": self.device_id,
                       "state": "paused_by_custodian", "previous_state": "active", "changed_at": now_rfc3339()}
        hb = {"device_id": self.device_id, "sent_at": now_rfc3339(), "tool": "t", "state": "paused_by_custodian",
              "state_change": self.device_key.sign(change_body, "pause-state", now_rfc3339())}
        status, answer = self.c.api("POST", "/heartbeat", hb, canonical=False)
        self.assertEqual(status, 200, answer)
        self.assertEqual([c["type"] for c in answer["commands"]], ["walk", "rotate"])
        self.assertEqual(answer["commands"][0]["params"], {"kind": "delta"})
        self.assertEqual(answer["state"], "paused_by_custodian")
        hb2 = {"device_id": self.device_id, "sent_at": now_rfc3339(), "tool": "t", "state": "active",
               "command_acks": [{"command_id": queued[0]["command_id"], "result": "done", "detail": None}]}
        self.assertEqual(self.c.api("POST", "/heartbeat", hb2, canonical=False)[1]["commands"], [])
        state = self.c.control("GET", "/state")[1]
        self.assertEqual(state["devices"][self.device_id]["acks"][0]["result"], "done")
        self.assertEqual(state["devices"][self.device_id]["pause_state"], "paused_by_custodian")
        bad = dict(hb, state="paused_by_custodian", queue={"n": 1})
        del bad["state_change"]
        self.assertEqual(self.c.api("POST", "/heartbeat", bad, canonical=False)[1]["error"]["code"],
                         "invalid_body")
        self.c.control("POST", f"/devices/{self.device_id}/revoke")
        status, err = self.c.api("POST", "/heartbeat", hb2, canonical=False)
        self.assertEqual((status, err["error"]["code"]), (401, "device_revoked"))

    def pause_change(self, state, previous, changed_at):
        body = {"spec": "quintar-collector/1", "kind": "pause_state", "device_id": self.device_id,
                "state": state, "previous_state": previous, "changed_at": changed_at}
        return self.device_key.sign(body, "pause-state", now_rfc3339())

    def beat(self, **members):
        hb = {"device_id": self.device_id, "sent_at": now_rfc3339(), "tool": "t", "state": "active"}
        hb.update(members)
        return self.c.api("POST", "/heartbeat", hb, canonical=False)

    def test_state_change_refusals_stale_and_skewed(self):
        self.enrolled()
        now = datetime.datetime.now(datetime.timezone.utc)
        at = lambda seconds: rfc3339(now + datetime.timedelta(seconds=seconds))  # noqa: E731
        # (what the server holds, the change's time, the answer, the state kept)
        cases = [
            (None, at(-5), (200, None), "paused_by_custodian"),
            (at(-5), at(-5), (409, "stale_state_change"), "active"),     # not later than the one in force
            (at(-5), at(-6), (409, "stale_state_change"), "active"),
            (at(-5), at(-4), (200, None), "paused_by_custodian"),
            (None, at(301), (422, "clock_skew"), "active"),             # beyond 300 s ahead
            (None, at(290), (200, None), "paused_by_custodian"),
        ]
        for held, changed_at, expected, kept in cases:
            with self.subTest(held=held, changed_at=changed_at):
                self.c.control("POST", f"/devices/{self.device_id}/pause-state",
                               {"state": "active", "changed_at": held or "1970-01-01T00:00:00Z"})
                status, answer = self.beat(state="paused_by_custodian",
                                           state_change=self.pause_change("paused_by_custodian", "active",
                                                                          changed_at))
                code = answer["error"]["code"] if status != 200 else None
                self.assertEqual((status, code), expected, answer)
                device = self.c.control("GET", "/state")[1]["devices"][self.device_id]
                self.assertEqual(device["pause_state"], kept)
                if status != 200:
                    self.assertEqual(device["state_changed_at"], held or "1970-01-01T00:00:00Z")

    def test_clock_offset_shifts_server_time_and_the_skew_check(self):
        self.enrolled()
        self.c.control("POST", "/config", {"clock_offset_s": 3600})
        answer = self.beat()[1]
        ahead = (parse_rfc3339(answer["server_time"]) - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        self.assertAlmostEqual(ahead, 3600, delta=5)
        # 1000 s ahead of the real clock is within the skew of a server an hour ahead.
        later = rfc3339(datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1000))
        status, answer = self.beat(state="paused_by_custodian",
                                   state_change=self.pause_change("paused_by_custodian", "active", later))
        self.assertEqual(status, 200, answer)

    def test_revoke_command_then_wiping_ack_revokes_the_device(self):
        self.enrolled()
        queued = self.c.control("POST", "/commands", {"commands": [{"type": "revoke"}],
                                                      "device_id": self.device_id})[1]["queued"]
        status, answer = self.beat()
        self.assertEqual([c["type"] for c in answer["commands"]], ["revoke"])
        ack = {"command_id": queued[0]["command_id"], "result": "wiping", "detail": None}
        status, answer = self.beat(state="revoked", command_acks=[ack])
        self.assertEqual(status, 200, answer)
        status, answer = self.beat(state="revoked")
        self.assertEqual((status, answer["error"]["code"]), (401, "device_revoked"))
        device = self.c.control("GET", "/state")[1]["devices"][self.device_id]
        self.assertEqual((device["revoked"], device["acks"]), (True, [ack]))

    def test_revoking_fault_revokes_and_counts_what_begins_after_its_answer(self):
        self.enrolled()
        self.assertIsNone(self.c.control("GET", "/counts")[1]["after_revocation"])
        self.c.control("POST", "/faults", {"route": "scope", "status": 401, "code": "device_revoked", "revoke": True})
        status, err = self.c.api("GET", "/scope")
        self.assertEqual((status, err["error"]["code"]), (401, "device_revoked"))
        self.assertEqual(self.c.control("GET", "/counts")[1]["after_revocation"], {"begun": 0, "accepted": 0})
        status, err = self.beat()
        self.assertEqual((status, err["error"]["code"]), (401, "device_revoked"))
        self.assertTrue(self.c.control("GET", "/state")[1]["devices"][self.device_id]["revoked"])
        self.assertEqual(self.c.control("GET", "/counts")[1]["after_revocation"], {"begun": 1, "accepted": 0})

    def test_rotation(self):
        self.enrolled()
        old = self.c.credential
        new_key = crypto.SigningKey()
        body = {"spec": "quintar-collector/1", "kind": "rotate", "device_id": self.device_id,
                "public_key_spki": crypto.b64url_encode(new_key.der), "requested_at": now_rfc3339()}
        digest = crypto.json_digest(body)
        proof = {"alg": "ES256", "key_id": new_key.key_id,
                 "value": crypto.b64url_encode(new_key.sign_raw(crypto.signing_input("rotate", digest)))}
        bad_proof = dict(proof, value=crypto.b64url_encode(
            crypto.SigningKey().sign_raw(crypto.signing_input("rotate", digest))))
        status, err = self.c.api("POST", "/credentials/rotate", self.device_key.sign(
            body, "rotate", now_rfc3339(), {"new_key_signature": bad_proof}))
        self.assertEqual((status, err["error"]["code"]), (401, "invalid_new_key_signature"))
        status, answer = self.c.api("POST", "/credentials/rotate", self.device_key.sign(
            body, "rotate", now_rfc3339(), {"new_key_signature": proof}))
        self.assertEqual((status, answer["key_id"]), (200, new_key.key_id))
        self.assertEqual(self.c.api("GET", "/scope")[1]["error"]["code"], "invalid_credential")
        self.c.credential = "dc_never-issued"
        self.assertEqual(self.c.api("GET", "/scope")[1]["error"]["code"], "invalid_credential")
        # The wire says the same for both; the record tells a replaced credential apart.
        refused = [v["detail"] for r in self.c.control("GET", "/requests?route=scope&failed=1")[1]["requests"]
                   for v in r["verdicts"] if v["check"] == "credential"]
        self.assertEqual(refused, ["superseded", "invalid_credential"])
        self.c.credential = answer["credential"]
        self.assertEqual(self.c.api("GET", "/scope")[0], 200)
        self.assertNotEqual(old, answer["credential"])

    def test_faults_and_recording(self):
        self.c.control("POST", "/faults", {"faults": [
            {"route": "scope", "count": 2, "status": 503, "retry_after_s": 0, "retry_after": "7"},
            {"route": "scope", "status": 404, "text": "<html>gone</html>"}]})
        status, err = self.c.api("GET", "/scope")
        self.assertEqual((status, err["error"]["retry_after_s"]), (503, 0))
        self.assertEqual(self.c.api("GET", "/scope")[0], 503)
        status, _, data = self.c.request("GET", self.ready["base_url"] + "/scope")
        self.assertEqual((status, data), (404, b"<html>gone</html>"))

        self.assertEqual(self.c.api("GET", "/scope")[1]["error"]["code"], "unauthorized")
        recorded = self.requests("scope")
        self.assertEqual([r["status"] for r in recorded], [503, 503, 404, 401])
        failed = self.c.control("GET", "/requests?failed=1")[1]["requests"]
        self.assertEqual([r["seq"] for r in failed], [recorded[3]["seq"]])  # no credential
        self.assertEqual(recorded[0]["error_code"], "injected_fault")
        self.assertIn(["Accept", "application/json"], recorded[0]["headers"])

    def test_empty_item_gets_tus_even_in_multipart_mode(self):
        self.ready_with_scope()
        _, signed = self.manifest([self.entry(0, b"")])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        self.c.control("POST", "/config", {"upload_mode": "multipart"})
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.assertEqual(session["protocol"], "tus")
        self.upload_tus(session, b"", 10)
        status, done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                                  {"upload_session_id": session["upload_session_id"]}, canonical=False)
        self.assertEqual((status, done["transfer_status"]), (200, "verified"))

    def test_answer_overrides_and_processed_faults(self):
        self.enrolled()
        self.c.control("POST", "/config", {"answer_overrides": {"heartbeat": {
            "set": {"next_heartbeat_s": 5, "unknown_member": [1]}, "omit": ["freezes"]}}})
        hb = {"device_id": self.device_id, "sent_at": now_rfc3339(), "tool": "t", "state": "active"}
        answer = self.c.api("POST", "/heartbeat", hb, canonical=False)[1]
        self.assertEqual((answer["next_heartbeat_s"], answer["unknown_member"]), (5, [1]))
        self.assertNotIn("freezes", answer)
        # The request is carried out but its answer is lost: the commands were handed out.
        self.c.control("POST", "/commands", {"commands": [{"type": "walk"}]})
        self.c.control("POST", "/faults", {"route": "heartbeat", "status": 502, "process": True})
        self.assertEqual(self.c.api("POST", "/heartbeat", hb, canonical=False)[0], 502)
        self.assertEqual(self.c.api("POST", "/heartbeat", hb, canonical=False)[1]["commands"], [])
        self.c.control("POST", "/faults", {"route": "heartbeat", "delay_s": 0.2})
        self.assertEqual(self.c.api("POST", "/heartbeat", hb, canonical=False)[0], 200)

    def test_raw_put(self):
        data = os.urandom(3000)
        status, _, body = self.c.request("PUT", self.ready["origin"] + "/raw/bench.bin", data)
        self.assertEqual(status, 201)
        self.assertEqual(json.loads(body)["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(self.c.control("GET", "/raw/bench.bin")[1]["size"], 3000)
        self.assertEqual(self.c.request("PUT", self.ready["origin"] + "/raw/..", b"x")[0], 400)

    def test_counts_of_manifests_items_and_freezes(self):
        self.ready_with_scope()
        a, b = self.entry(0, b"alpha"), self.entry(1, b"x", flags=["symlink"])
        _, signed = self.manifest([a, b], walk_id="walk-c")
        first = self.c.api("POST", "/manifests", signed)[1]
        mid = first["manifest_id"]
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.upload_tus(session, b"alpha", 4096)
        done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                          {"upload_session_id": session["upload_session_id"]}, canonical=False)[1]
        self.assertEqual(done["transfer_status"], "verified")
        # The same content under a new entry is held; c is needed and never sent.
        a2, c = self.entry(0, b"alpha"), self.entry(1, b"gamma")
        _, signed2 = self.manifest([a2, c], sequence=2, previous=first["digest"], walk_id="walk-c")
        second = self.c.api("POST", "/manifests", signed2)[1]
        self.assertEqual(second["dispositions"]["held"], [0])
        body = {"spec": "quintar-collector/1", "kind": "freeze_request", "device_id": self.device_id,
                "walk_id": "walk-c", "manifest_ids": [mid, second["manifest_id"]], "command_id": None,
                "members_digest": crypto.members_digest([(a["entry_id"], a["sha256"]),
                                                         (a2["entry_id"], a2["sha256"])]), "withheld": []}
        self.assertEqual(self.c.api("POST", "/snapshots", self.device_key.sign(body, "freeze", now_rfc3339()))[0],
                         201)
        status, counts = self.c.control("GET", "/counts")
        self.assertEqual(status, 200)
        expected = {"manifests_accepted": 2, "entries": 4, "items_verified": 2, "items_uploaded": 1,
                    "items_held": 1, "uploads_verified": 1, "items_needed": 2, "items_missing": 1,
                    "freezes_requested": 1}
        self.assertEqual({k: counts[k] for k in expected}, expected)
        self.assertEqual(counts["devices"][self.device_id], expected)
        self.assertEqual(counts["requests"]["manifests"], 2)
        self.assertEqual(counts["requests"]["tus_patch"], 1)
        self.assertEqual(counts["requests_total"], sum(counts["requests"].values()))
        self.c.control("POST", "/reset")
        self.assertEqual(self.c.control("GET", "/counts")[1]["requests_total"], 0)

    def test_minted_enrollment_link_and_scope_digest(self):
        status, minted = self.c.control("POST", "/enrollment-link")
        self.assertEqual(status, 201)
        link = urllib.parse.urlsplit(minted["link"])
        self.assertEqual((link.scheme, link.path, link.query), ("https", "/collect", ""))
        self.assertEqual(link.fragment, "t=" + minted["token"])
        self.assertRegex(minted["token"], r"^xzr_[A-Za-z0-9_-]+$")
        self.assertNotEqual(self.c.control("POST", "/enrollment-link")[1]["token"], minted["token"])
        named = self.c.control("POST", "/enrollment-link", {"host": "firm.example"})[1]
        self.assertTrue(named["link"].startswith("https://firm.example/collect#t=xzr_"))
        self.assertEqual(self.c.control("POST", "/enrollment-link", {"host": "a/b"})[0], 400)
        self.assertEqual(self.enroll(token=minted["token"])[0], 200)
        self.assertEqual(self.enroll(token=minted["token"], key=crypto.SigningKey())[1]["error"]["code"],
                         "enrollment_token_used")
        scope = self.c.control("GET", "/scope")[1]
        document = self.c.control("GET", "/state")[1]["config"]["scope"]["document"]
        self.assertEqual(scope["digest"], crypto.json_digest(document))
        self.assertIsNone(scope["pending"])
        doc = {"version": 2, "sources": [{"provider": "fs", "roots": ["~/Work"]}]}
        self.c.control("POST", "/config", {"pending_scope": {"version": 2, "document": doc}})
        self.assertEqual(self.c.control("GET", "/scope")[1]["digest"], crypto.json_digest(doc))

    def test_chaos_faults_are_seeded_and_spare_the_control_api(self):
        def outcomes():
            seen = []
            for _ in range(60):
                try:
                    status, headers, _ = self.c.request("OPTIONS", self.ready["origin"] + "/uploads/tus")
                    seen.append((status, headers.get("Retry-After")))
                except (http.client.HTTPException, ConnectionError):
                    seen.append(("dropped", None))
                self.assertEqual(self.c.control("GET", "/faults")[0], 200)
            return seen
        self.assertEqual(self.c.control("POST", "/config", {"chaos": 1.5})[0], 400)
        self.c.control("POST", "/config", {"chaos": 0.4, "chaos_seed": 11})
        first = outcomes()
        self.c.control("POST", "/config", {"chaos_seed": 11})
        self.assertEqual(outcomes(), first)
        statuses = [status for status, _ in first]
        self.assertTrue(10 <= statuses.count(204) <= 50, statuses)
        self.assertTrue({500, 502, 503, "dropped"} <= set(statuses), statuses)
        self.assertTrue(all(after in ("0", "1") for status, after in first if status in (502, 503)), first)
        injected = [r for r in self.requests("tus_options")
                    if any(v["check"] == "fault_injected" for v in r["verdicts"])]
        self.assertEqual(len(injected), 2 * (60 - statuses.count(204)))
        # Raw uploads are never touched.
        for i in range(20):
            self.assertEqual(self.c.request("PUT", self.ready["origin"] + f"/raw/r{i}", b"x")[0], 201)
        # Narrowed to the content transfers: the collector API always answers.
        self.assertEqual(self.c.control("POST", "/config", {"chaos_routes": "scope"})[0], 400)
        self.c.control("POST", "/config", {"chaos": 1, "chaos_routes": "uploads"})
        self.assertEqual(self.c.request("GET", self.ready["base_url"] + "/scope")[0], 401)
        self.assertNotEqual(outcomes().count((204, None)), 60)
        self.c.control("POST", "/config", {"chaos": 0, "chaos_routes": "all"})
        self.assertEqual(outcomes().count((204, None)), 60)

    def test_chaos_on_uploads_only_spares_the_collector_api(self):
        self.assertEqual(self.c.control("POST", "/config", {"chaos_routes": "some"})[0], 400)
        self.c.control("POST", "/config", {"chaos": 1, "chaos_routes": "uploads"})
        for _ in range(10):
            self.assertLess(self.c.api("GET", "/scope")[0], 500)  # answered, never faulted
        faulted = 0
        for _ in range(10):
            try:
                status, _, _ = self.c.request("OPTIONS", self.ready["origin"] + "/uploads/tus")
                faulted += status != 204
            except (http.client.HTTPException, ConnectionError):
                faulted += 1
        self.assertEqual(faulted, 10)
        self.c.control("POST", "/config", {"chaos": 0, "chaos_routes": "all"})


class NoRecordingTests(ServerTestBase):
    ARGS = ("--http", "--no-recording")

    def test_requests_are_answered_and_counted_but_not_recorded(self):
        # setUp's reset made a new recorder: it too must keep nothing.
        self.ready_with_scope()
        _, signed = self.manifest([self.entry(0, b"alpha")])
        status, answer = self.c.api("POST", "/manifests", signed)
        self.assertEqual((status, answer["dispositions"]["needed"]), (200, [0]))
        status, err = self.c.api("POST", f"/manifests/{answer['manifest_id']}/entries/7/upload",
                                 {"supported_upload_protocols": ["tus", "s3_multipart"]})
        self.assertEqual((status, err["error"]["code"]), (404, "unknown_entry"))
        self.assertEqual(self.c.control("GET", "/requests")[1], {"requests": []})
        self.assertEqual(self.c.control("GET", "/requests?failed=1")[1], {"requests": []})
        requests = self.c.control("GET", "/counts")[1]["requests"]
        self.assertEqual((requests["manifests"], requests["upload_begin"]), (1, 1))


class KeptStateTests(ServerTestBase):
    """A server killed with SIGKILL and started again with the same state file, data folder
    and port goes on where it was."""

    create_tus = ServerFlowTests.create_tus
    upload_tus = ServerFlowTests.upload_tus

    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-refserver-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.device_key = crypto.SigningKey()
        self.c = None

    def start(self, *extra, port=0):
        proc, ready = start_server("--http", "--port", str(port), "--state-file", os.path.join(self.dir, "state"),
                                   "--data-dir", os.path.join(self.dir, "data"), *extra)
        self.addCleanup(self.kill, proc)
        self.proc = proc
        credential = self.c.credential if self.c else None
        self.ready = ready
        self.c = Client(ready)
        self.c.credential = credential
        return proc

    @staticmethod
    def kill(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def test_restart_keeps_devices_uploads_and_the_chain(self):
        proc = self.start("--mint-link")
        token = urllib.parse.urlsplit(self.ready["enrollment_link"]).fragment[2:]
        port = self.ready["port"]
        status, answer = self.enroll(token=token)
        self.assertEqual(status, 200, answer)
        self.c.credential, self.device_id, self.enrollment = answer["credential"], answer["device_id"], answer
        self.assertEqual(self.acknowledge(answer["scope"])[0], 200)
        big, small = os.urandom(200000), b"small item"
        _, signed = self.manifest([self.entry(0, big), self.entry(1, small)])
        key = uuid7()
        first = self.c.api("POST", "/manifests", signed, key=key)[1]
        mid = first["manifest_id"]
        begin = {"supported_upload_protocols": ["tus", "s3_multipart"]}
        small_session = self.c.api("POST", f"/manifests/{mid}/entries/1/upload", begin)[1]
        self.upload_tus(small_session, small, 4096)
        self.assertEqual(self.c.api("POST", f"/manifests/{mid}/entries/1/complete",
                                    {"upload_session_id": small_session["upload_session_id"]},
                                    canonical=False)[1]["transfer_status"], "verified")
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload", begin)[1]
        location = self.create_tus(session, big)
        tus = {"Tus-Resumable": "1.0.0", "x-signature": session["signature"]}
        patch = dict(tus, **{"Content-Type": "application/offset+octet-stream"})
        status, headers, _ = self.c.request("PATCH", location, big[:50000], dict(patch, **{"Upload-Offset": "0"}))
        self.assertEqual((status, headers["Upload-Offset"]), (204, "50000"))
        # A PATCH that has sent 100,000 of its 150,000 bytes when the server is killed.
        upload_file = os.path.join(self.ready["data_dir"], "tus", location.rsplit("/", 1)[1])
        path = urllib.parse.urlsplit(location).path
        with socket.create_connection(("127.0.0.1", port)) as sock:
            head = (f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTus-Resumable: 1.0.0\r\n"
                    f"x-signature: {session['signature']}\r\nContent-Type: application/offset+octet-stream\r\n"
                    f"Upload-Offset: 50000\r\nContent-Length: 150000\r\n\r\n")
            sock.sendall(head.encode() + big[50000:150000])
            deadline = time.monotonic() + 10
            while os.path.getsize(upload_file) <= 50000 and time.monotonic() < deadline:
                time.sleep(0.02)
            seen = os.path.getsize(upload_file)
            proc.kill()
            proc.wait()
        self.assertGreater(seen, 50000)

        self.start(port=port)
        self.assertEqual(self.ready["port"], port)
        status, scope = self.c.api("GET", "/scope")
        self.assertEqual((status, scope["effective"]["requires_ack"]), (200, False))
        status, headers, _ = self.c.request("HEAD", location, None, tus)
        offset = int(headers["Upload-Offset"])
        self.assertEqual(status, 200)
        self.assertTrue(seen <= offset <= 150000, (seen, offset))
        status, headers, _ = self.c.request("PATCH", location, big[offset:],
                                            dict(patch, **{"Upload-Offset": str(offset)}))
        self.assertEqual((status, headers["Upload-Offset"]), (204, "200000"))
        # Beginning the same entry's upload again after the restart gives the open session,
        # whose signature still opens the upload.
        again = self.c.api("POST", f"/manifests/{mid}/entries/0/upload", begin)
        self.assertEqual((again[0], again[1]), (200, session))
        done = self.c.api("POST", f"/manifests/{mid}/entries/0/complete",
                          {"upload_session_id": session["upload_session_id"]}, canonical=False)[1]
        self.assertEqual(done["transfer_status"], "verified")
        # The same request again is replayed; the chain goes on from the last accepted manifest.
        self.assertEqual(self.c.api("POST", "/manifests", signed, key=key)[1], first)
        _, stale = self.manifest([self.entry(0, b"n")], sequence=1)
        self.assertEqual(self.c.api("POST", "/manifests", stale)[1]["error"]["code"], "sequence_conflict")
        _, chained = self.manifest([self.entry(0, big)], sequence=2, previous=first["digest"])
        second = self.c.api("POST", "/manifests", chained)
        self.assertEqual((second[0], second[1]["dispositions"]["held"]), (200, [0]))
        self.assertEqual(self.enroll(token=token, key=crypto.SigningKey())[1]["error"]["code"],
                         "enrollment_token_used")
        counts = self.c.control("GET", "/counts")[1]
        self.assertEqual((counts["manifests_accepted"], counts["items_uploaded"], counts["items_missing"]),
                         (2, 2, 0))

        # A second kill and restart keeps the verified content and the server's own key.
        state = self.c.control("GET", "/state")[1]
        self.proc.kill()
        self.proc.wait()
        self.start(port=port)
        after = self.c.control("GET", "/state")[1]
        self.assertEqual(after["server_key_id"], state["server_key_id"])
        self.assertEqual(after["devices"], state["devices"])
        sha = hashlib.sha256(big).hexdigest()
        self.assertEqual(self.c.request("GET", self.ready["control_url"] + "/objects/" + sha)[2], big)
        self.assertEqual(self.c.control("GET", "/counts")[1]["manifests_accepted"], 2)
        # Reset forgets the kept state too.
        self.c.control("POST", "/reset")
        self.proc.kill()
        self.proc.wait()
        self.start(port=port)
        self.assertEqual(self.c.control("GET", "/state")[1]["devices"], {})


class WebSocketClient:
    """A small RFC 6455 client on a plain socket, so the tests can also send what a
    proper client never would (unmasked frames)."""

    def __init__(self, ready, credential, key="dGhlIHNhbXBsZSBub25jZQ=="):
        self.sock = socket.create_connection(("127.0.0.1", ready["port"]), timeout=10)
        self.buf = b""
        lines = [f"GET /collector/v1/live/ws HTTP/1.1", f"Host: 127.0.0.1:{ready['port']}",
                 "Upgrade: websocket", "Connection: Upgrade", f"Sec-WebSocket-Key: {key}",
                 "Sec-WebSocket-Version: 13"]
        if credential is not None:
            lines.append("Authorization: Bearer " + credential)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {k.lower(): v.strip() for k, _, v in (h.partition(":") for h in header_lines)}

    def send(self, opcode, payload=b"", masked=True):
        mask = os.urandom(4) if masked else b""
        head = bytes([0x80 | opcode])
        n = len(payload)
        bit = 0x80 if masked else 0
        if n < 126:
            head += bytes([bit | n])
        elif n < 65536:
            head += bytes([bit | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([bit | 127]) + n.to_bytes(8, "big")
        body = bytes(b ^ mask[i & 3] for i, b in enumerate(payload)) if masked else payload
        self.sock.sendall(head + mask + body)

    def send_text(self, value):
        self.send(0x1, value if isinstance(value, bytes) else jcs.canonical_bytes(value))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def recv(self):
        """(opcode, payload) of the next frame; the server's frames are never masked."""
        self._need(2)
        opcode, n = self.buf[0] & 0x0F, self.buf[1]
        assert not n & 0x80, "server frame masked"
        pos = 2
        if n == 126:
            self._need(4)
            n, pos = int.from_bytes(self.buf[2:4], "big"), 4
        elif n == 127:
            self._need(10)
            n, pos = int.from_bytes(self.buf[2:10], "big"), 10
        self._need(pos + n)
        payload, self.buf = self.buf[pos:pos + n], self.buf[pos + n:]
        return opcode, payload

    def close(self):
        self.sock.close()


class LiveRelayTests(ServerTestBase):
    def test_accept_key_of_the_rfc_example(self):
        import live_relay
        self.assertEqual(live_relay.accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def live(self):
        return self.c.control("GET", "/_control/live".replace("/_control", ""))[1]

    def connect(self):
        ws = WebSocketClient(self.ready, self.c.credential)
        self.assertEqual(ws.status, 101)
        self.assertEqual(ws.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")
        self.addCleanup(ws.close)
        return ws

    def server_key(self):
        key = self.enrollment["server_keys"][0]
        return crypto.b64url_decode(key["public_key_spki"])

    def test_handshake_needs_the_device_credential(self):
        self.enrolled()
        for credential in (None, "not-a-credential"):
            ws = WebSocketClient(self.ready, credential)
            self.assertEqual(ws.status, 401)
            ws.close()
        self.assertEqual(self.live()["connections"], [])
        ws = self.connect()
        conn = self.live()["connections"][0]
        self.assertEqual((conn["device_id"], conn["authorization"], conn["open"]), (self.device_id, True, True))
        self.assertNotIn("authorization", [k.lower() for k, _ in conn["headers"]])
        ws.send(0x8, (1000).to_bytes(2, "big"))
        self.assertEqual(ws.recv(), (0x8, (1000).to_bytes(2, "big")))
        for _ in range(50):
            if not self.live()["connections"][0]["open"]:
                break
            time.sleep(0.05)
        self.assertEqual(self.live()["connections"][0]["close_code"], 1000)

    def test_pings_pongs_and_stalled_pongs(self):
        self.enrolled()
        ws = self.connect()
        ws.send(0x9, b"p1")
        self.assertEqual(ws.recv(), (0xA, b"p1"))
        self.c.control("POST", "/live/pongs", {"stall": True})
        ws.send(0x9, b"p2")
        self.c.control("POST", "/live/pongs", {"stall": False})
        ws.send(0x9, b"p3")
        self.assertEqual(ws.recv(), (0xA, b"p3"))  # p2 was never answered
        self.assertEqual(self.live()["connections"][0]["pings"], 3)

    def test_unmasked_frame_closes_with_protocol_error(self):
        self.enrolled()
        ws = self.connect()
        ws.send(0x1, b'{"type":"ping"}', masked=False)
        self.assertEqual(ws.recv(), (0x8, (1002).to_bytes(2, "big")))
        for _ in range(50):
            if not self.live()["connections"][0]["open"]:
                break
            time.sleep(0.05)
        self.assertEqual(self.live()["connections"][0]["violation"], "client frame not masked")
        self.assertEqual(self.live()["frames"], [])

    def test_signed_query_result_and_verdicts(self):
        self.enrolled()
        ws = self.connect()
        ws.send_text({"device_id": self.device_id, "index": {"fresh_as_of": None, "items": 3},
                      "tool": "orvo-collector-mac/0.2.0", "type": "hello"})
        status, sent = self.c.control("POST", "/live/query", {"text": "invoice", "limit": 5, "query_id": "q-1",
                                                              "author": {"user_id": "u1", "name": "A"}})
        self.assertEqual(status, 200, sent)
        opcode, payload = ws.recv()
        self.assertEqual(opcode, 0x1)
        frame = jcs.parse(payload)
        self.assertEqual(payload, jcs.canonical_bytes(frame))
        self.assertEqual(frame["type"], "query")
        body = frame["body"]
        self.assertEqual((body["kind"], body["query_id"], body["device_id"], body["text"], body["limit"]),
                         ("live_query", "q-1", self.device_id, "invoice", 5))
        signed = {k: v for k, v in frame.items() if k != "type"}
        self.assertEqual(crypto.verify_signed_object(signed, self.server_key(), "live-query"), (True, "ok"))
        self.assertFalse(crypto.verify_signed_object(signed, self.server_key(), "prioritise")[0])

        result_body = {"device_id": self.device_id, "evaluated_at": now_rfc3339(), "hits": [
            {"entry_id": None, "hit_ref": "h1", "kind": "document", "primary_time": None, "provider": "fs",
             "sha256": None, "size": 3, "snippet": None, "title": None}], "index_fresh_as_of": None,
            "kind": "live_result", "not_evidence": True, "query_id": "q-1", "spec": "quintar-collector/1",
            "total_hits": 1, "truncated": False}
        good = self.device_key.sign(result_body, "live-result", now_rfc3339())
        good["type"] = "result"
        ws.send_text(good)
        forged = crypto.SigningKey().sign(result_body, "live-result", now_rfc3339())
        forged["type"] = "result"
        ws.send_text(forged)
        ws.send_text({"code": "grammar", "query_id": "q-1", "type": "query_refused"})
        ws.send_text({"code": "because", "query_id": "q-1", "type": "query_refused"})
        ws.send_text(b'{"type": "pong"}')
        for _ in range(50):
            frames = self.live()["frames"]
            if len(frames) == 6:
                break
            time.sleep(0.05)
        self.assertEqual([(f["type"], f["ok"]) for f in frames],
                         [("hello", True), ("result", True), ("result", False), ("query_refused", True),
                          ("query_refused", False), ("pong", False)])
        failed = {v["check"] for v in frames[2]["verdicts"] if not v["ok"]}
        self.assertEqual(failed, {"signature:live-result"})
        self.assertEqual(self.live()["hellos"][0]["hello"]["index"]["items"], 3)

        # The same query frame again, byte for byte; then a prioritise request.
        self.c.control("POST", "/live/replay", {})
        self.assertEqual(ws.recv(), (0x1, payload))
        self.c.control("POST", "/live/prioritise", {"query_id": "q-1", "hit_ref": "h1"})
        frame = jcs.parse(ws.recv()[1])
        self.assertEqual((frame["type"], frame["body"]), ("prioritise", {
            "kind": "prioritise", "device_id": self.device_id, "query_id": "q-1", "hit_ref": "h1"}))
        signed = {k: v for k, v in frame.items() if k != "type"}
        self.assertEqual(crypto.verify_signed_object(signed, self.server_key(), "prioritise"), (True, "ok"))

        # Changed members and a binary frame, for the collector's refusals and decoding.
        self.c.control("POST", "/live/query", {"text": "x", "set": {"device_id": "other"}, "omit": ["limit"]})
        body = jcs.parse(ws.recv()[1])["body"]
        self.assertEqual((body["device_id"], "limit" in body), ("other", False))
        self.c.control("POST", "/live/send", {"binary_b64": base64.b64encode(b"a\xffb").decode()})
        self.assertEqual(ws.recv(), (0x2, b"a\xffb"))

        # A cut drops the connection without a close frame.
        self.assertEqual(self.c.control("POST", "/live/cut", {})[1]["cut"], [self.live()["connections"][0]["connection"]])
        with self.assertRaises((ConnectionError, OSError)):
            ws.recv()
        self.assertEqual(self.c.control("POST", "/live/query", {"text": "x"})[0], 409)


class HttpsServerTests(ServerFlowTests):
    """Every flow again over https, and what only https has."""
    ARGS = ()

    def test_https_with_the_test_ca(self):
        self.assertTrue(self.ready["base_url"].startswith("https://127.0.0.1:"))
        self.assertTrue(os.path.exists(self.ready["ca_file"]))
        self.enrolled()
        self.assertEqual(self.c.api("GET", "/scope")[0], 200)
        ctx = ssl.create_default_context()
        with self.assertRaises(ssl.SSLError):
            with socket.create_connection(("127.0.0.1", self.ready["port"])) as sock:
                ctx.wrap_socket(sock, server_hostname="127.0.0.1")
        ctx = ssl.create_default_context(cafile=self.ready["ca_file"])
        with socket.create_connection(("127.0.0.1", self.ready["port"])) as sock:
            with ctx.wrap_socket(sock, server_hostname="localhost"):
                pass

    def test_dropped_patch_over_tls_keeps_the_received_bytes(self):
        self.ready_with_scope()
        content = os.urandom(100000)
        _, signed = self.manifest([self.entry(0, content)])
        mid = self.c.api("POST", "/manifests", signed)[1]["manifest_id"]
        session = self.c.api("POST", f"/manifests/{mid}/entries/0/upload",
                             {"supported_upload_protocols": ["tus", "s3_multipart"]})[1]
        self.assertTrue(session["endpoint"].startswith("https://127.0.0.1:"))
        base = {"Tus-Resumable": "1.0.0", "x-signature": session["signature"]}
        status, headers, _ = self.c.request("POST", session["endpoint"], None, dict(
            base, **{"Upload-Length": str(len(content)), "Upload-Metadata": "x"}))
        self.assertEqual(status, 400)  # metadata must describe the session
        location = self.create_tus(session, content)
        self.c.control("POST", "/faults", {"route": "tus_patch", "drop_after_bytes": 70000})
        with self.assertRaises((http.client.HTTPException, ConnectionError, OSError)):
            self.c.request("PATCH", location, content, dict(
                base, **{"Content-Type": "application/offset+octet-stream", "Upload-Offset": "0"}))
        status, headers, _ = self.c.request("HEAD", location, None, base)
        self.assertEqual((status, headers["Upload-Offset"]), (200, "70000"))

    def test_stops_cleanly(self):
        proc, ready = start_server()
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(os.path.dirname(ready["ca_file"])))
        proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
