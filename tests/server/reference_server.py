#!/usr/bin/python3
"""Reference collection server for tests: the server side of the collector API,
tus 1.0.0 and multipart part uploads, with its own canonical JSON and signature
checks, fault injection and a recording of every request.

Run with Debian's interpreter: /usr/bin/python3 reference_server.py [--http] [--port N]
See README.md in this folder for the options and the control API.
"""

import argparse
import asyncio
import base64
import copy
import datetime
import hashlib
import json
import os
import random
import re
import secrets
import shutil
import signal
import ssl
import sys
import tempfile
import time

if sys.pycache_prefix is None:
    sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import crypto  # noqa: E402
import jcs  # noqa: E402
import live_relay  # noqa: E402
import records  # noqa: E402
from state import (DEFAULT_CONFIG, Device, State, now_rfc3339, parse_rfc3339, public_session, rfc3339,  # noqa: E402
                   rfc3339_after, uuid7)

STREAMING_ROUTES = ("tus_patch", "mp_put", "raw_put")
UPLOAD_ROUTES = ("tus_options", "tus_post", "tus_head", "tus_patch", "mp_put")
COLLECTOR_ROUTES = ("enroll", "scope", "scope_ack", "rotate", "manifests", "upload_begin", "upload_complete",
                    "snapshots", "snapshot_get", "heartbeat")
# Random faults (the chaos setting) touch these; never the control API or raw uploads.
CHAOS_ROUTES = COLLECTOR_ROUTES + UPLOAD_ROUTES
RAW_NAME = re.compile(r"^[A-Za-z0-9._-]{1,128}$")
UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DISPOSITIONS = ("needed", "held", "out_of_scope", "not_transferable")


class ApiError(Exception):
    def __init__(self, status, code, message=None, details=None, retry_after_s=None, headers=None):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message
        self.details = details
        self.retry_after_s = retry_after_s
        self.headers = headers or {}


def error_body(code, message=None, retry_after_s=None, details=None):
    inner = {"code": code}
    if message is not None:
        inner["message"] = message
    if retry_after_s is not None:
        inner["retry_after_s"] = retry_after_s
    if details is not None:
        inner["details"] = details
    return {"error": inner}


def json_response(value, status=200, headers=None):
    return web.Response(status=status, body=json.dumps(value).encode("utf-8"),
                        content_type="application/json", headers=headers)


def error_response(err):
    resp = json_response(error_body(err.code, err.message, err.retry_after_s, err.details),
                         status=err.status, headers=err.headers)
    resp["error_code"] = err.code
    return resp


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Server:
    def __init__(self, args, data_dir):
        self.args = args
        base = copy.deepcopy(DEFAULT_CONFIG)
        base["upload_mode"] = args.upload_mode
        if args.chunk_size is not None:
            base["chunk_size_bytes"] = args.chunk_size
        base["enrollment_tokens"] = list(args.enrollment_token or [])
        if args.chaos is not None:
            base["chaos"] = args.chaos
        if args.chaos_seed is not None:
            base["chaos_seed"] = args.chaos_seed
        if args.chaos_routes is not None:
            base["chaos_routes"] = args.chaos_routes
        self.state = State(data_dir, base, args.state_file, keep_records=not args.no_recording)
        # A restart with the same state file keeps its state; what this command line
        # asks for explicitly still holds.
        for token in base["enrollment_tokens"]:
            self.state.tokens.setdefault(token, None)
        for key in ("chaos", "chaos_seed", "chaos_routes", "upload_mode", "chunk_size_bytes"):
            if key in base and base[key] != DEFAULT_CONFIG[key]:
                self.state.config[key] = base[key]
        self.reseed()
        self.scheme = "http" if args.http else "https"
        self.port = None
        self.prefix = args.prefix.rstrip("/")
        self.live = live_relay.LiveRelay(self)

    def reseed(self):
        self.chaos_rng = random.Random(self.config["chaos_seed"])

    # -- helpers ------------------------------------------------------------
    @property
    def config(self):
        return self.state.config

    def server_now(self):
        """The server's clock: the real one shifted by the clock_offset_s setting."""
        return (datetime.datetime.now(datetime.timezone.utc)
                + datetime.timedelta(seconds=self.config["clock_offset_s"]))

    def origin(self, host=None):
        return f"{self.scheme}://{host or self.config['endpoint_host']}:{self.port}"

    @staticmethod
    def verdict(request, check, ok, detail=None):
        record = request.get("record")
        if record is not None:
            v = {"check": check, "ok": bool(ok)}
            if detail is not None:
                v["detail"] = detail
            record["verdicts"].append(v)
        return ok

    async def read_body(self, request):
        raw = await request.read()
        record = request.get("record")
        if record is not None:
            self.state.recorder.add_body(record, raw, self.config["record_body_limit"])
        return raw

    def check_post_headers(self, request):
        ctype = request.headers.get("Content-Type", "")
        ok = ctype.split(";")[0].strip().lower() == "application/json"
        self.verdict(request, "content_type_json", ok, ctype)
        self.verdict(request, "accept_json", request.headers.get("Accept") == "application/json",
                     request.headers.get("Accept"))
        if not ok:
            raise ApiError(415, "unsupported_media_type", "Content-Type must be application/json")

    def check_get_headers(self, request):
        self.verdict(request, "accept_json", request.headers.get("Accept") == "application/json",
                     request.headers.get("Accept"))
        self.verdict(request, "no_content_type", "Content-Type" not in request.headers)
        self.verdict(request, "no_idempotency_key", "Idempotency-Key" not in request.headers)

    def parse_canonical(self, request, raw):
        try:
            value = jcs.parse(raw)
        except jcs.JCSError as e:
            self.verdict(request, "strict_json", False, str(e))
            raise ApiError(400, "invalid_json", "body is not strict integer-only JSON",
                           details={"kind": e.kind, "offset": e.offset, "name": e.name}) from None
        self.verdict(request, "strict_json", True)
        canonical = jcs.canonical_bytes(value) == raw
        self.verdict(request, "canonical", canonical)
        if not canonical and self.config["strict_canonical"]:
            raise ApiError(400, "non_canonical_body", "body is not canonical JSON text")
        return value

    def parse_platform_json(self, request, raw):
        def refuse(text):
            raise ValueError(f"not an integer: {text}")
        try:
            value = json.loads(raw.decode("utf-8"), parse_float=refuse, parse_constant=refuse)
        except (ValueError, UnicodeDecodeError) as e:
            self.verdict(request, "json", False, str(e))
            raise ApiError(400, "invalid_json", "body is not integer-only JSON") from None
        self.verdict(request, "json", True)
        return value

    def authenticate(self, request):
        header = request.headers.get("Authorization")
        if header is None:
            self.verdict(request, "credential", False, "missing")
            raise ApiError(401, "unauthorized", "bearer credential required")
        if not header.startswith("Bearer ") or len(header) <= 7:
            self.verdict(request, "credential", False, "not a bearer credential")
            raise ApiError(401, "unauthorized", "bearer credential required")
        device, problem = self.state.device_for_credential(header[7:])
        if device is None:
            self.verdict(request, "credential", False,
                         "superseded" if self.state.was_superseded(header[7:]) else problem)
            raise ApiError(401, problem)
        if device.revoked:
            self.verdict(request, "credential", False, "revoked")
            raise ApiError(401, "device_revoked", "the device has been revoked")
        self.verdict(request, "credential", True)
        return device

    def problems(self, request, problems, what):
        self.verdict(request, what, not problems, records.problems_details(problems) or None)
        if problems:
            raise ApiError(400, "invalid_body", f"{what}: {problems[0][0]} {problems[0][1]}",
                           details=records.problems_details(problems))

    def signed(self, request, value, what):
        parsed = crypto.parse_signed_object(value)
        self.verdict(request, "signed_object", parsed is not None)
        if parsed is None:
            raise ApiError(400, "invalid_signed_object", "body is not a signed object")
        body, digest, envelope = parsed
        recomputed = crypto.json_digest(body)
        self.verdict(request, "digest", recomputed == digest, {"sent": digest, "computed": recomputed})
        if recomputed != digest:
            raise ApiError(400, "digest_mismatch", "digest is not the SHA-256 of the body's canonical text",
                           details={"computed": recomputed})
        gen = envelope.get("generated_at")
        ok = isinstance(gen, str) and records.RFC3339.match(gen) is not None
        self.verdict(request, "generated_at", ok, gen)
        if not ok:
            raise ApiError(400, "invalid_body", "envelope.generated_at is not RFC 3339 UTC text")
        return body, digest, envelope

    def check_signature(self, request, value, der, purpose):
        ok, reason = crypto.verify_signed_object(value, der, purpose)
        self.verdict(request, f"signature:{purpose}", ok, reason)
        if not ok:
            raise ApiError(401, "invalid_signature", f"signature check failed: {reason}")

    async def idempotent(self, request, identity, raw, produce):
        key = request.headers.get("Idempotency-Key")
        self.verdict(request, "idempotency_key_present", key is not None)
        if key is None:
            if self.config["require_idempotency_key"]:
                raise ApiError(400, "idempotency_key_required", "POST needs an Idempotency-Key")
            return await produce()
        self.verdict(request, "idempotency_key_uuid7", UUID7.match(key) is not None, key)
        fingerprint = [request.method, request.path, hashlib.sha256(raw).hexdigest()]
        slot = (identity, key)
        entry = self.state.idempotency.get(slot)
        if entry is not None:
            if entry["fingerprint"] != fingerprint:
                self.verdict(request, "idempotency", False, "conflict")
                raise ApiError(409, "idempotency_conflict",
                               "Idempotency-Key was used with another request")
            if entry["state"] == "in_progress":
                self.verdict(request, "idempotency", False, "in_progress")
                raise ApiError(409, "idempotency_in_progress", "the first request is still running",
                               retry_after_s=1)
            self.verdict(request, "idempotency", True, "replayed")
            status, body, ctype = entry["response"]
            resp = web.Response(status=status, body=body, content_type=ctype)
            resp.headers["Idempotent-Replayed"] = "true"
            return resp
        self.state.idempotency[slot] = {"fingerprint": fingerprint, "state": "in_progress"}
        try:
            resp = await produce()
        except BaseException:
            self.state.idempotency.pop(slot, None)
            raise
        if 200 <= resp.status < 300:
            self.state.idempotency[slot] = {
                "fingerprint": fingerprint, "state": "done",
                "response": (resp.status, resp.body if resp.body is not None else b"",
                             resp.content_type)}
        else:
            self.state.idempotency.pop(slot, None)
        return resp

    # -- middleware ----------------------------------------------------------
    @web.middleware
    async def record_mw(self, request, handler):
        route = request.match_info.route.name if request.match_info.route else None
        if request.path.startswith("/_control"):
            try:
                return await handler(request)
            except ApiError as err:
                return error_response(err)
            finally:
                if request.method != "GET":
                    self.state.save()
        self.state.count_request(route or "unknown")
        record = self.state.recorder.new(request, route)
        request["record"] = record
        revocation = self.state.revocation
        if revocation is not None:
            revocation["begun"] += 1
        try:
            try:
                resp = await handler(request)
            except ApiError as err:
                resp = error_response(err)
            except web.HTTPException as exc:
                code = {404: "not_found", 405: "method_not_allowed", 413: "body_too_large"}.get(
                    exc.status, "http_error")
                resp = error_response(ApiError(exc.status, code, exc.reason))
            resp = self.override_answer(route, resp)
            record["status"] = resp.status
            record["error_code"] = resp.get("error_code") if isinstance(resp, web.StreamResponse) else None
            if revocation is not None and 200 <= resp.status < 300:
                revocation["accepted"] += 1
            return resp
        finally:
            key = route or "unknown"
            self.state.route_bytes[key] = self.state.route_bytes.get(key, 0) + record["body_size"]
            self.state.recorder.finish(record)
            # Before the answer leaves: a server killed after it was sent has kept its effect.
            self.state.save()

    def override_answer(self, route, resp):
        """Applies the answer_overrides setting ({route: {"set": {...}, "omit": [...]}})
        to a 2xx JSON answer, so tests can give the client answers of other shapes."""
        override = self.config["answer_overrides"].get(route)
        if (not override or not 200 <= resp.status < 300 or resp.content_type != "application/json"
                or not isinstance(resp, web.Response) or not resp.body):
            return resp
        value = json.loads(resp.body)
        if isinstance(value, dict):
            for key in override.get("omit", []):
                value.pop(key, None)
            value.update(override.get("set", {}))
        changed = json_response(value, status=resp.status)
        for key in ("Idempotent-Replayed",):
            if key in resp.headers:
                changed.headers[key] = resp.headers[key]
        return changed

    @web.middleware
    async def fault_mw(self, request, handler):
        if request.path.startswith("/_control"):
            return await handler(request)
        route = request.match_info.route.name if request.match_info.route else None
        fault = self.state.take_fault(route or "unknown") or self.chaos_fault(route)
        if fault is None:
            return await handler(request)
        self.verdict(request, "fault_injected", True, {k: v for k, v in fault.items() if k != "remaining"})
        if fault.get("delay_s"):
            await asyncio.sleep(float(fault["delay_s"]))
        if fault.get("drop_after_bytes") is not None:
            if route in STREAMING_ROUTES:
                request["drop_after"] = int(fault["drop_after_bytes"])
                return await handler(request)
            await self.consume_then_drop(request, int(fault["drop_after_bytes"]))
            return web.Response(status=499)
        if fault.get("drop_response"):
            try:
                await handler(request)
            except (ApiError, web.HTTPException):
                pass
            self.drop_connection(request)
            return web.Response(status=499)
        if fault.get("status") is None:
            return await handler(request)
        if fault.get("process"):
            try:
                await handler(request)
            except (ApiError, web.HTTPException):
                pass
        if fault.get("revoke"):
            # The firm revokes every device as this answer goes out; from here on
            # the requests that begin are counted (GET /counts "after_revocation").
            for device in self.state.devices.values():
                device.revoked = True
            if self.state.revocation is None:
                self.state.revocation = {"begun": 0, "accepted": 0}
        return self.fault_response(fault)

    def chaos_fault(self, route):
        """A random fault for a share (the chaos setting) of the collector and upload requests:
        a 5xx answer (some with Retry-After of 0 or 1 s), or the connection dropped before or
        after the request is carried out."""
        rate = self.config["chaos"]
        routes = UPLOAD_ROUTES if self.config.get("chaos_routes") == "uploads" else CHAOS_ROUTES
        if not rate or route not in routes:
            return None
        rng = self.chaos_rng
        if rng.random() >= rate:
            return None
        kind = rng.randrange(5)
        if kind == 0:
            return {"chaos": True, "status": 503, "code": "unavailable", "retry_after": rng.choice((0, 1))}
        if kind == 1:
            return {"chaos": True, "status": 500, "code": "internal_error"}
        if kind == 2:
            return {"chaos": True, "status": 502, "code": "bad_gateway", "retry_after": 1}
        if kind == 3:
            return {"chaos": True, "drop_after_bytes": 0}
        return {"chaos": True, "drop_response": True}

    def fault_response(self, fault):
        status = int(fault["status"])
        headers = dict(fault.get("headers") or {})
        if fault.get("retry_after") is not None:
            headers["Retry-After"] = str(fault["retry_after"])
        if fault.get("empty_body"):
            resp = web.Response(status=status, headers=headers)
        elif "text" in fault:
            resp = web.Response(status=status, text=fault["text"], headers=headers,
                                content_type=fault.get("content_type", "text/html"))
        elif "json" in fault:
            resp = web.Response(status=status, body=json.dumps(fault["json"]).encode("utf-8"),
                                headers=headers, content_type="application/json")
        else:
            code = fault.get("code", "injected_fault")
            resp = json_response(error_body(code, fault.get("message"), fault.get("retry_after_s"),
                                            fault.get("details")), status=status, headers=headers)
            resp["error_code"] = code
        return resp

    @staticmethod
    def drop_connection(request):
        transport = request.transport
        if transport is not None:
            transport.abort()

    async def consume_then_drop(self, request, limit):
        got = 0
        while got < limit:
            chunk = await request.content.read(min(65536, limit - got))
            if not chunk:
                break
            got += len(chunk)
            self.state.recorder.add_body(request["record"], chunk, self.config["record_body_limit"])
        self.verdict(request, "connection_dropped", True, {"after_bytes": got})
        self.drop_connection(request)

    # -- collector API --------------------------------------------------------
    async def enroll(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        self.verdict(request, "no_credential", "Authorization" not in request.headers)
        value = self.parse_canonical(request, raw)

        async def produce():
            body, digest, envelope = self.signed(request, value, "enroll")
            self.problems(request, records.check_enroll_body(body), "enroll_body")
            token = envelope.get("enrollment_token")
            if not isinstance(token, str):
                self.verdict(request, "enrollment_token_in_envelope", False)
                raise ApiError(400, "invalid_body", "envelope.enrollment_token missing")
            token_ok = crypto.sha256_hex(token) == body["enrollment_token_sha256"]
            self.verdict(request, "enrollment_token_sha256", token_ok)
            if not token_ok:
                raise ApiError(400, "token_digest_mismatch",
                               "enrollment_token_sha256 is not the SHA-256 of the token")
            der = crypto.b64url_decode(body["public_key_spki"])
            self.check_signature(request, value, der, "enroll")
            if token not in self.state.tokens:
                self.verdict(request, "enrollment_token_known", False)
                raise ApiError(403, "invalid_enrollment_token", "unknown enrollment token")
            if self.state.tokens[token] is not None:
                self.verdict(request, "enrollment_token_unused", False)
                raise ApiError(409, "enrollment_token_used", "the enrollment token was already used")
            device_id = uuid7()
            credential = "dc_" + secrets.token_urlsafe(32)
            device = Device(device_id, credential, der, body["key_protection"],
                            body["enrollment_token_sha256"], body)
            self.state.devices[device_id] = device
            self.state.by_credential[credential] = device
            self.state.tokens[token] = device_id
            answer = {
                "device_id": device_id,
                "credential": credential,
                "key_id": crypto.key_id(der),
                "holding": self.full_holding(),
                "scope": self.state.scope_block(self.config["scope"], True),
                "exclusions_version": records.EXCLUSIONS_VERSION,
                "limits": self.config["limits"],
                "server_keys": self.state.server_keys(),
                "min_spec": records.SPEC,
                "heartbeat_interval_s": self.config["heartbeat_interval_s"],
                "audit_id": uuid7(),
            }
            if self.config["policy"] is not None:
                answer["policy"] = self.config["policy"]
            return json_response(answer)

        return await self.idempotent(request, "anonymous", raw, produce)

    def full_holding(self):
        h = self.config["holding"]
        return {"kind": h["kind"], "case_id": h.get("case_id"), "custodian_id": h.get("custodian_id"),
                "subject_id": h.get("subject_id")}

    async def scope(self, request):
        await self.read_body(request)
        self.check_get_headers(request)
        device = self.authenticate(request)
        answer = {}
        effective = self.config["scope"]
        answer["effective"] = self.state.scope_block(
            effective, effective["version"] not in device.acknowledged)
        if self.config["pending_scope"] is not None:
            answer["pending"] = self.state.scope_block(self.config["pending_scope"], True)
        return json_response(answer)

    async def scope_ack(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        try:
            path_version = int(request.match_info["version"])
        except ValueError:
            raise ApiError(404, "unknown_scope_version", "scope version is not a number") from None
        value = self.parse_canonical(request, raw)

        async def produce():
            body, digest, envelope = self.signed(request, value, "scope-ack")
            self.problems(request, records.check_scope_ack_body(body), "scope_ack_body")
            self.device_matches(request, device, body["device_id"])
            self.check_signature(request, value, device.key_der, "scope-ack")
            if body["version"] != path_version:
                self.verdict(request, "version_matches_path", False)
                raise ApiError(400, "version_mismatch", "body version differs from the path")
            candidates = [self.config["scope"]]
            if self.config["pending_scope"] is not None:
                candidates.append(self.config["pending_scope"])
            scope = next((s for s in candidates if s["version"] == path_version), None)
            if scope is None:
                raise ApiError(404, "unknown_scope_version", "no such scope version")
            expected = crypto.json_digest(scope["document"])
            self.verdict(request, "scope_digest", body["scope_digest"] == expected)
            if body["scope_digest"] != expected:
                raise ApiError(409, "scope_digest_mismatch", "scope_digest is not the digest of that scope",
                               details={"expected": expected})
            device.acknowledged[path_version] = expected
            if scope is self.config["pending_scope"]:
                self.config["scope"] = scope
                self.config["pending_scope"] = None
            if self.config["scope_ack_answer"] == "empty":
                return web.Response(status=204)
            return json_response({"acknowledged": True, "version": path_version,
                                  "scope_digest": expected, "acknowledged_at": now_rfc3339(),
                                  "audit_id": uuid7()})

        return await self.idempotent(request, device.device_id, raw, produce)

    def device_matches(self, request, device, device_id):
        ok = device_id == device.device_id
        self.verdict(request, "device_id", ok)
        if not ok:
            raise ApiError(403, "device_mismatch", "device_id is not the authenticated device")

    async def rotate(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_canonical(request, raw)

        async def produce():
            body, digest, envelope = self.signed(request, value, "rotate")
            self.problems(request, records.check_rotate_body(body), "rotate_body")
            self.device_matches(request, device, body["device_id"])
            self.check_signature(request, value, device.key_der, "rotate")
            new_der = crypto.b64url_decode(body["public_key_spki"])
            proof = envelope.get("new_key_signature")
            ok = (isinstance(proof, dict) and proof.get("alg") == "ES256"
                  and proof.get("key_id") == crypto.key_id(new_der)
                  and crypto.verify_signature(proof.get("value"), new_der, "rotate", digest))
            self.verdict(request, "new_key_signature", ok)
            if not ok:
                raise ApiError(401, "invalid_new_key_signature",
                               "new_key_signature does not verify with the new key")
            self.verdict(request, "new_key_differs", new_der != device.key_der)
            grace = int(self.config["rotate_grace_s"])
            if grace > 0:
                device.old_credentials[device.credential] = time.monotonic() + grace
            else:
                self.state.by_credential.pop(device.credential, None)
                self.state.superseded.add(device.credential)
            credential = "dc_" + secrets.token_urlsafe(32)
            device.credential = credential
            device.key_der = new_der
            self.state.by_credential[credential] = device
            answer = {"credential": credential, "key_id": crypto.key_id(new_der), "audit_id": uuid7()}
            if grace > 0:
                answer["grace_until"] = rfc3339_after(grace)
            return json_response(answer)

        return await self.idempotent(request, device.device_id, raw, produce)

    def disposition(self, entry):
        forced = self.config["dispositions"]
        choice = (forced.get("by_entry_id", {}).get(entry["entry_id"])
                  or (entry["sha256"] and forced.get("by_sha256", {}).get(entry["sha256"]))
                  or forced.get("default"))
        if choice in DISPOSITIONS:
            return choice
        collectable = (entry["observation"] == "present" and entry["sha256"] is not None
                       and not any(f != "derived" for f in entry["flags"]))
        if not collectable:
            return "not_transferable"
        if entry["size"] is not None and entry["size"] > self.config["limits"]["max_object_bytes"]:
            return "not_transferable"
        if entry["sha256"] in self.state.objects:
            return "held"
        return "needed"

    async def manifests(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_canonical(request, raw)

        async def produce():
            body, digest, envelope = self.signed(request, value, "manifest")
            self.problems(request, records.check_manifest_body(body), "manifest_body")
            self.device_matches(request, device, body["device_id"])
            self.check_signature(request, value, device.key_der, "manifest")
            entries = body["entries"]
            computed = crypto.entries_digest(entries)
            self.verdict(request, "entries_sha256", computed == body["entries_sha256"],
                         {"sent": body["entries_sha256"], "computed": computed})
            if computed != body["entries_sha256"]:
                raise ApiError(400, "entries_digest_mismatch", "entries_sha256 does not match the entries",
                               details={"computed": computed})
            previous = device.manifests.get(body["manifest_id"])
            if previous is not None:
                if previous["digest"] == digest:
                    self.verdict(request, "manifest_replayed", True)
                    return json_response(previous["answer"])
                raise ApiError(409, "manifest_conflict", "manifest_id was used for another manifest")
            limits = self.config["limits"]
            size = len(jcs.canonical_bytes(body))
            self.verdict(request, "max_manifest_bytes", size <= limits["max_manifest_bytes"],
                         {"canonical_body_bytes": size})
            if len(entries) > limits["max_manifest_entries"]:
                self.verdict(request, "max_manifest_entries", False, len(entries))
                raise ApiError(413, "manifest_too_large", "more entries than max_manifest_entries")
            holding = {k: v for k, v in body["holding"].items() if v is not None}
            server_holding = {k: v for k, v in self.config["holding"].items() if v is not None}
            self.verdict(request, "holding", holding == server_holding)
            if holding != server_holding:
                raise ApiError(409, "holding_mismatch", "holding differs from the enrollment's")
            scope_ok = device.acknowledged.get(body["scope"]["version"]) == body["scope"]["digest"]
            self.verdict(request, "scope_acknowledged", scope_ok)
            if not scope_ok and self.config["require_scope_ack"]:
                raise ApiError(409, "scope_not_acknowledged", "the manifest names a scope not acknowledged")
            expected_seq = device.last_sequence + 1
            self.verdict(request, "sequence", body["sequence"] == expected_seq,
                         {"sent": body["sequence"], "expected": expected_seq})
            if body["sequence"] != expected_seq:
                raise ApiError(409, "sequence_conflict", f"expected sequence {expected_seq}",
                               details={"expected_sequence": expected_seq})
            self.verdict(request, "previous_digest", body["previous_digest"] == device.last_digest,
                         {"sent": body["previous_digest"], "expected": device.last_digest})
            if body["previous_digest"] != device.last_digest:
                raise ApiError(409, "chain_mismatch", "previous_digest is not the last accepted manifest's",
                               details={"expected_previous_digest": device.last_digest})
            # The parts of a walk come in order, and nothing follows its final part.
            walk = body["walk"]
            earlier = [m["body"]["walk"] for m in device.manifests.values() if m["walk_id"] == walk["walk_id"]]
            closed = any(w["final"] for w in earlier)
            self.verdict(request, "part_order", walk["part"] == len(earlier) and not closed,
                         {"sent": walk["part"], "expected": len(earlier), "walk_closed": closed})
            lists = {d: [] for d in DISPOSITIONS}
            dispositions = {}
            for e in entries:
                d = self.disposition(e)
                lists[d].append(e["ordinal"])
                dispositions[e["ordinal"]] = d
            answer = {"manifest_id": body["manifest_id"], "digest": digest, "status": "accepted",
                      "audit_id": uuid7(), "received_at": now_rfc3339(), "dispositions": lists}
            device.manifests[body["manifest_id"]] = {
                "digest": digest, "body": body, "dispositions": dispositions,
                "verified": set(), "answer": answer, "walk_id": body["walk"]["walk_id"]}
            device.last_sequence = body["sequence"]
            device.last_digest = digest
            return json_response(answer)

        return await self.idempotent(request, device.device_id, raw, produce)

    def entry_of(self, device, request):
        manifest = device.manifests.get(request.match_info["manifest_id"])
        if manifest is None:
            raise ApiError(404, "unknown_manifest", "no such manifest for this device")
        try:
            ordinal = int(request.match_info["ordinal"])
        except ValueError:
            raise ApiError(404, "unknown_entry", "entry ordinal is not a number") from None
        entries = manifest["body"]["entries"]
        if not 0 <= ordinal < len(entries) or str(ordinal) != request.match_info["ordinal"]:
            raise ApiError(404, "unknown_entry", "no such entry ordinal in the manifest")
        return manifest, ordinal, entries[ordinal]

    async def upload_begin(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_canonical(request, raw)

        async def produce():
            self.problems(request, records.check_begin_upload_body(value), "begin_upload_body")
            supported = value["supported_upload_protocols"]
            self.verdict(request, "supported_upload_protocols", supported == ["tus", "s3_multipart"],
                         supported)
            manifest, ordinal, entry = self.entry_of(device, request)
            if ordinal in manifest["verified"]:
                raise ApiError(409, "already_verified", "the entry's content is already verified")
            if manifest["dispositions"][ordinal] != "needed":
                raise ApiError(409, "entry_not_needed", "the server does not need this entry's content")
            held = self.state.objects.get(entry["sha256"])
            if held is not None and held["size"] == (entry["size"] or 0):
                # Another entry's upload brought these bytes since the manifest: the
                # entry is held, and nothing is sent again.
                manifest["dispositions"][ordinal] = "held"
                raise ApiError(409, "upload_not_needed", "the server holds this content already")
            size = entry["size"] if entry["size"] is not None else 0
            protocol = "tus" if self.config["upload_mode"] == "tus" else "s3_multipart"
            if protocol == "s3_multipart" and size == 0 and "tus" in supported:
                self.verdict(request, "empty_item_uses_tus", True)
                protocol = "tus"
            if protocol not in supported:
                raise ApiError(400, "no_common_protocol", "no upload protocol in common")
            session = self.new_session(device, request.match_info["manifest_id"], ordinal, entry,
                                       protocol, size)
            return json_response(public_session_view(session))

        return await self.idempotent(request, device.device_id, raw, produce)

    def new_session(self, device, manifest_id, ordinal, entry, protocol, size):
        chunk = int(self.config["chunk_size_bytes"])
        reuse = not self.config.get("fresh_upload_sessions", False)
        s = self.state.open_session(device.device_id, manifest_id, ordinal, protocol) if reuse else None
        if s is not None and protocol == "tus":
            # A second begin gets the open upload's session again, so its signature
            # still opens the upload made before and a HEAD there resumes it.
            return s
        if s is not None:
            # A second begin resumes the open multipart upload.
            for part in s["parts"]:
                got = s["_parts"].get(part["part_number"])
                if got is not None:
                    part["uploaded"] = True
                    part["etag"] = got["etag"]
            return s
        sid = uuid7()
        origin = self.origin()
        session = {
            "upload_session_id": sid,
            "protocol": protocol,
            "chunk_size_bytes": chunk,
            "expires_at": rfc3339_after(86400),
            "_device": device.device_id, "_manifest": manifest_id, "_ordinal": ordinal,
            "_size": size, "_sha256": entry["sha256"], "_parts": {}, "_tus_id": None,
            "_completed": False, "_token": secrets.token_hex(16),
        }
        if protocol == "tus":
            session["endpoint"] = origin + "/uploads/tus"
            session["signature"] = "sig_" + secrets.token_urlsafe(24)
            session["bucket"] = "evidence"
            session["object_key"] = f"{device.device_id}/{entry['entry_id']}"
            session["content_type"] = entry["mime"] or "application/octet-stream"
            self.state.signatures[session["signature"]] = sid
        else:
            parts = []
            offset, n = 0, 1
            while offset < size:
                length = min(chunk, size - offset)
                part = {"part_number": n,
                        "url": f"{origin}/uploads/mp/{sid}/{n}?X-Amz-Signature={session['_token']}",
                        "uploaded": False}
                if self.config["multipart_layout"]:
                    part["offset_bytes"] = offset
                    part["size_bytes"] = length
                session["_layout"] = session.get("_layout", {})
                session["_layout"][n] = (offset, length)
                parts.append(part)
                offset += length
                n += 1
            session["parts"] = parts
        self.state.add_session(session)
        return session

    async def upload_complete(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_platform_json(request, raw)

        async def produce():
            self.problems(request, records.check_complete_body(value), "complete_body")
            manifest, ordinal, entry = self.entry_of(device, request)
            session = self.state.sessions.get(value["upload_session_id"])
            if session is None or session["_device"] != device.device_id:
                raise ApiError(404, "unknown_upload_session", "no such upload session")
            if session["_manifest"] != request.match_info["manifest_id"] or session["_ordinal"] != ordinal:
                raise ApiError(409, "session_mismatch", "the upload session belongs to another entry")
            if session["protocol"] == "tus":
                self.verdict(request, "no_parts_after_tus", value.get("parts") is None)
                files = self.tus_files(session)
            else:
                files = self.multipart_files(request, session, value.get("parts"))
            h = hashlib.sha256()
            total = 0
            tmp = self.state.path("objects", f".assemble-{session['upload_session_id']}")
            with open(tmp, "wb") as out:
                for path in files:
                    with open(path, "rb") as f:
                        while True:
                            block = f.read(1 << 20)
                            if not block:
                                break
                            h.update(block)
                            total += len(block)
                            out.write(block)
            actual = h.hexdigest()
            matches = actual == entry["sha256"] and total == session["_size"]
            self.verdict(request, "content_sha256", matches,
                         {"expected": entry["sha256"], "computed": actual, "size": total})
            session["_completed"] = True
            if matches:
                final = self.state.path("objects", actual)
                os.replace(tmp, final)
                self.state.objects[actual] = {"size": total, "path": final}
                manifest["verified"].add(ordinal)
                status = "verified"
            else:
                os.unlink(tmp)
                status = "digest_mismatch"
            return json_response({"transfer_status": status, "server_sha256": actual,
                                  "verified_at": now_rfc3339()})

        return await self.idempotent(request, device.device_id, raw, produce)

    def tus_files(self, session):
        resource = self.state.tus.get(session["_tus_id"]) if session["_tus_id"] else None
        if resource is None or resource["offset"] != resource["length"]:
            raise ApiError(409, "upload_incomplete", "the tus upload is not complete",
                           details={"offset": resource["offset"] if resource else None,
                                    "length": session["_size"]})
        return [resource["path"]]

    def multipart_files(self, request, session, parts):
        if parts is None:
            self.verdict(request, "parts_listed", False)
            raise ApiError(400, "invalid_body", "a multipart upload completes with its parts")
        expected = [{"part_number": n, "etag": session["_parts"][n]["etag"]}
                    for n in sorted(session["_parts"])]
        layout = session.get("_layout", {})
        complete = sorted(session["_parts"]) == sorted(layout)
        ok = complete and parts == expected
        self.verdict(request, "parts", ok, {"sent": parts, "expected": expected})
        if not complete:
            raise ApiError(409, "upload_incomplete", "not every part was received")
        if parts != expected:
            raise ApiError(409, "parts_mismatch", "parts do not list the received parts and ETags",
                           details={"expected": expected})
        return [session["_parts"][n]["path"] for n in sorted(session["_parts"])]

    def expected_members(self, device, manifest_ids, withheld_ids):
        members = []
        for mid in manifest_ids:
            manifest = device.manifests[mid]
            for e in manifest["body"]["entries"]:
                if e["observation"] != "present" or e["entry_id"] in withheld_ids:
                    continue
                d = manifest["dispositions"][e["ordinal"]]
                # An empty item is never uploaded: the client verifies it on its own.
                empty = d == "needed" and e.get("size") == 0
                if e["sha256"] is not None and (d == "held" or empty or e["ordinal"] in manifest["verified"]):
                    members.append((e["entry_id"], e["sha256"]))
        return members

    async def snapshots(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_canonical(request, raw)

        async def produce():
            body, digest, envelope = self.signed(request, value, "freeze")
            self.problems(request, records.check_freeze_body(body), "freeze_body")
            self.device_matches(request, device, body["device_id"])
            self.check_signature(request, value, device.key_der, "freeze")
            for mid in body["manifest_ids"]:
                if mid not in device.manifests:
                    raise ApiError(404, "unknown_manifest", "a named manifest is unknown")
                if device.manifests[mid]["walk_id"] != body["walk_id"]:
                    raise ApiError(409, "walk_mismatch", "a named manifest belongs to another walk")
            # A freeze names every part of a walk whose final part was accepted.
            walk_parts = [mid for mid, m in device.manifests.items() if m["walk_id"] == body["walk_id"]]
            complete = (bool(walk_parts) and device.manifests[walk_parts[-1]]["body"]["walk"]["final"]
                        and sorted(walk_parts) == sorted(body["manifest_ids"]))
            self.verdict(request, "walk_complete", complete,
                         {"named": len(body["manifest_ids"]), "accepted": len(walk_parts)})
            if not complete:
                raise ApiError(422, "walk_incomplete",
                               "the freeze does not name every part of a walk that ended")
            withheld_ids = {w["entry_id"] for w in body["withheld"]}
            members = self.expected_members(device, body["manifest_ids"], withheld_ids)
            expected = crypto.members_digest(members)
            ok = expected == body["members_digest"]
            self.verdict(request, "members_digest", ok,
                         {"sent": body["members_digest"], "computed": expected, "members": len(members)})
            if not ok and self.config["strict_members"]:
                raise ApiError(409, "members_digest_mismatch", "members_digest differs from the server's",
                               details={"computed": expected})
            for fid, f in device.freezes.items():
                if f["walk_id"] == body["walk_id"]:
                    self.verdict(request, "freeze_repeated", True, fid)
                    return json_response(status_of(f), status=200)
            fid = uuid7()
            freeze = {"freeze_request_id": fid, "walk_id": body["walk_id"],
                      "status": self.config["freeze_status"], "members_digest": body["members_digest"],
                      "_members": len(members), "_manifest_ids": body["manifest_ids"],
                      "_command_id": body["command_id"], "_withheld": body["withheld"],
                      "_received_at": now_rfc3339()}
            device.freezes[fid] = freeze
            self.state.freezes[fid] = (device.device_id, freeze)
            return json_response(status_of(freeze), status=201)

        return await self.idempotent(request, device.device_id, raw, produce)

    async def snapshot_get(self, request):
        await self.read_body(request)
        self.check_get_headers(request)
        device = self.authenticate(request)
        freeze = device.freezes.get(request.match_info["freeze_id"])
        if freeze is None:
            raise ApiError(404, "unknown_freeze_request", "no such freeze request")
        return json_response({k: v for k, v in freeze.items() if not k.startswith("_")})

    async def heartbeat(self, request):
        raw = await self.read_body(request)
        self.check_post_headers(request)
        device = self.authenticate(request)
        value = self.parse_platform_json(request, raw)

        async def produce():
            self.problems(request, records.check_heartbeat_body(value), "heartbeat_body")
            self.device_matches(request, device, value["device_id"])
            change = value.get("state_change")
            if change is not None:
                parsed = crypto.parse_signed_object(change)
                problems = records.check_pause_state_body(parsed[0]) if parsed else [("state_change", "not a signed object")]
                self.problems(request, problems, "pause_state_body")
                ok, reason = crypto.verify_signed_object(change, device.key_der, "pause-state")
                self.verdict(request, "signature:pause-state", ok, reason)
                if not ok:
                    raise ApiError(400, "invalid_state_change", f"state_change does not verify: {reason}")
                if parsed[0]["device_id"] != device.device_id:
                    raise ApiError(403, "device_mismatch", "state_change names another device")
                changed_at = parse_rfc3339(parsed[0]["changed_at"])
                if changed_at is None:
                    raise ApiError(400, "invalid_body", "state_change.changed_at is not a time")
                server_now = self.server_now()
                if changed_at > server_now + datetime.timedelta(seconds=self.config["max_clock_skew_s"]):
                    raise ApiError(422, "clock_skew", "state_change.changed_at lies ahead of the server's clock",
                                   details={"server_time": rfc3339(server_now)})
                if device.state_changed_at is not None and changed_at <= device.state_changed_at:
                    raise ApiError(409, "stale_state_change", "a later pause state is already recorded",
                                   details={"state": device.pause_state,
                                            "changed_at": rfc3339(device.state_changed_at)})
                device.pause_state = parsed[0]["state"]
                device.state_changed_at = changed_at
                device.state_changes.append(change)
            revoke_now = False
            for ack in value.get("command_acks") or []:
                device.acks.append(ack)
                command = device.delivered.pop(ack["command_id"], None)
                # The device wipes itself: from now on it is revoked.
                if command is not None and command["type"] == "revoke" and ack["result"] == "wiping":
                    revoke_now = True
                device.commands = [c for c in device.commands if c["command_id"] != ack["command_id"]]
            commands = list(device.commands)
            global_queue = self.state.global_commands
            commands += global_queue
            if not self.config["redeliver_commands"]:
                device.commands = []
            else:
                device.commands = list(commands)
            self.state.global_commands = []
            for c in commands:
                device.delivered[c["command_id"]] = c
            state = self.config["heartbeat_state"] or value["state"]
            answer = {"server_time": rfc3339(self.server_now()), "next_heartbeat_s": self.config["next_heartbeat_s"],
                      "state": state, "commands": commands,
                      "freezes": [status_of(f) for f in device.freezes.values()]}
            if revoke_now:
                device.revoked = True
            return json_response(answer)

        return await self.idempotent(request, device.device_id, raw, produce)

    # -- uploads ----------------------------------------------------------------
    def check_upload_request(self, request):
        if request.method in ("POST", "PUT"):
            # Upload requests carry no content type of the collector's own (a client
            # library may add a form type to a body-less POST or a PUT by itself).
            self.verdict(request, "no_content_type", "Content-Type" not in request.headers,
                         request.headers.get("Content-Type"))
        cred = "Authorization" in request.headers
        self.verdict(request, "no_credential", not cred)
        if cred:
            raise ApiError(400, "credential_sent", "upload requests must not carry the bearer credential")

    def check_tus(self, request):
        self.check_upload_request(request)
        version = request.headers.get("Tus-Resumable")
        self.verdict(request, "tus_resumable", version == "1.0.0", version)
        if version != "1.0.0":
            raise ApiError(412, "tus_version_unsupported", "Tus-Resumable must be 1.0.0",
                           headers={"Tus-Version": "1.0.0"})
        signature = request.headers.get("x-signature")
        sid = self.state.signatures.get(signature) if signature else None
        self.verdict(request, "x_signature", sid is not None)
        if sid is None:
            raise ApiError(403, "invalid_upload_signature", "x-signature names no upload session",
                           headers={"Tus-Resumable": "1.0.0"})
        return self.state.sessions[sid]

    def tus_resource(self, request, session):
        resource = self.state.tus.get(request.match_info["upload_id"])
        if resource is None:
            raise ApiError(404, "unknown_upload", "no such upload", headers={"Tus-Resumable": "1.0.0"})
        if resource["expired"]:
            raise ApiError(410, "upload_gone", "the upload expired", headers={"Tus-Resumable": "1.0.0"})
        if resource["session"] != session["upload_session_id"]:
            self.verdict(request, "x_signature_matches_upload", False)
            raise ApiError(403, "invalid_upload_signature", "x-signature belongs to another upload",
                           headers={"Tus-Resumable": "1.0.0"})
        return resource

    async def tus_options(self, request):
        await self.read_body(request)
        return web.Response(status=204, headers={
            "Tus-Resumable": "1.0.0", "Tus-Version": "1.0.0", "Tus-Extension": "creation",
            "Tus-Max-Size": str(self.config["limits"]["max_object_bytes"])})

    async def tus_post(self, request):
        raw = await self.read_body(request)
        session = self.check_tus(request)
        self.verdict(request, "empty_body", len(raw) == 0, len(raw))
        length_text = request.headers.get("Upload-Length")
        if length_text is None or not length_text.isdigit():
            raise ApiError(400, "invalid_upload_length", "Upload-Length must be a decimal number",
                           headers={"Tus-Resumable": "1.0.0"})
        length = int(length_text)
        self.verdict(request, "upload_length", length == session["_size"],
                     {"sent": length, "expected": session["_size"]})
        if length != session["_size"]:
            raise ApiError(400, "upload_length_mismatch", "Upload-Length is not the entry's size",
                           headers={"Tus-Resumable": "1.0.0"})
        metadata = request.headers.get("Upload-Metadata")
        expected = tus_metadata(session)
        self.verdict(request, "upload_metadata", metadata == expected, {"sent": metadata, "expected": expected})
        if parse_tus_metadata(metadata) != parse_tus_metadata(expected):
            raise ApiError(400, "metadata_mismatch", "Upload-Metadata does not describe the session",
                           headers={"Tus-Resumable": "1.0.0"})
        upload_id = secrets.token_hex(16)
        path = self.state.path("tus", upload_id)
        open(path, "wb").close()
        self.state.tus[upload_id] = {"session": session["upload_session_id"], "length": length, "offset": 0,
                                     "path": path, "expired": False}
        session["_tus_id"] = upload_id
        relative = f"/uploads/tus/{upload_id}"
        location = relative if self.config["tus_location"] == "relative" else self.origin() + relative
        return web.Response(status=201, headers={"Location": location, "Tus-Resumable": "1.0.0",
                                                 "Upload-Offset": "0"})

    async def tus_head(self, request):
        await self.read_body(request)
        session = self.check_tus(request)
        resource = self.tus_resource(request, session)
        return web.Response(status=200, headers={
            "Tus-Resumable": "1.0.0", "Upload-Offset": str(resource["offset"]),
            "Upload-Length": str(resource["length"]), "Cache-Control": "no-store"})

    async def tus_patch(self, request):
        session = self.check_tus(request)
        resource = self.tus_resource(request, session)
        ctype = request.headers.get("Content-Type")
        self.verdict(request, "content_type_offset_octet_stream",
                     ctype == "application/offset+octet-stream", ctype)
        if ctype != "application/offset+octet-stream":
            raise ApiError(415, "unsupported_media_type", "PATCH needs application/offset+octet-stream",
                           headers={"Tus-Resumable": "1.0.0"})
        offset_text = request.headers.get("Upload-Offset")
        if offset_text is None or not offset_text.isdigit():
            raise ApiError(400, "invalid_upload_offset", "Upload-Offset must be a decimal number",
                           headers={"Tus-Resumable": "1.0.0"})
        offset = int(offset_text)
        self.verdict(request, "upload_offset", offset == resource["offset"],
                     {"sent": offset, "server": resource["offset"]})
        if offset != resource["offset"]:
            raise ApiError(409, "offset_mismatch", "Upload-Offset is not the upload's offset",
                           headers={"Tus-Resumable": "1.0.0"})
        drop_after = request.get("drop_after")
        # The bytes that reached the file count even when the client goes away mid-body.
        progress = {"written": 0}
        try:
            written, over = await self.stream_into(request, resource["path"], "ab",
                                                   resource["length"] - resource["offset"], drop_after, progress)
        finally:
            resource["offset"] += progress["written"]
        self.verdict(request, "patch_within_chunk_size", written <= session["chunk_size_bytes"], written)
        if drop_after is not None:
            self.drop_connection(request)
            return web.Response(status=499)
        if over:
            raise ApiError(413, "exceeds_upload_length", "PATCH goes beyond Upload-Length",
                           headers={"Tus-Resumable": "1.0.0", "Upload-Offset": str(resource["offset"])})
        return web.Response(status=204, headers={"Tus-Resumable": "1.0.0",
                                                 "Upload-Offset": str(resource["offset"])})

    async def stream_into(self, request, path, mode, room, drop_after, progress=None):
        """Copies the request body into path; returns (bytes kept, whether more than room came).
        With drop_after, stops reading after that many bytes. progress["written"] follows the
        bytes written so far."""
        written = 0
        over = False
        limit = self.config["record_body_limit"]
        with open(path, mode) as f:
            while True:
                want = 1 << 20  # large reads: small ones make the server, not the client, the bottleneck
                if drop_after is not None:
                    want = min(want, drop_after - written)
                    if want <= 0:
                        break
                chunk = await request.content.read(want)
                if not chunk:
                    break
                self.state.recorder.add_body(request["record"], chunk, limit)
                keep = chunk[:max(room - written, 0)]
                if len(keep) < len(chunk):
                    over = True
                f.write(keep)
                written += len(keep)
                if progress is not None:
                    progress["written"] = written
        if drop_after is not None:
            self.verdict(request, "connection_dropped", True, {"after_bytes": written})
        return written, over

    async def mp_put(self, request):
        self.check_upload_request(request)
        session = self.state.sessions.get(request.match_info["session_id"])
        if session is None or session["protocol"] != "s3_multipart":
            raise ApiError(404, "unknown_upload_session", "no such multipart upload")
        token = request.query.get("X-Amz-Signature")
        self.verdict(request, "part_url_signature", token == session["_token"])
        if token != session["_token"]:
            raise ApiError(403, "invalid_upload_signature", "part URL signature does not match")
        try:
            n = int(request.match_info["part"])
        except ValueError:
            raise ApiError(404, "unknown_part", "part number is not a number") from None
        layout = session.get("_layout", {})
        if n not in layout:
            raise ApiError(404, "unknown_part", "no such part")
        if session["_completed"]:
            raise ApiError(409, "upload_completed", "the upload is already complete")
        offset, length = layout[n]
        os.makedirs(self.state.path("mp", session["upload_session_id"]), exist_ok=True)
        tmp = self.state.path("mp", session["upload_session_id"], f"{n}.tmp")
        drop_after = request.get("drop_after")
        written, over = await self.stream_into(request, tmp, "wb", length, drop_after)
        if drop_after is not None:
            os.unlink(tmp)
            self.drop_connection(request)
            return web.Response(status=499)
        self.verdict(request, "part_size", written == length and not over,
                     {"received": written, "expected": length})
        if written != length or over:
            os.unlink(tmp)
            raise ApiError(400, "part_size_mismatch", "the part does not have the size of its layout",
                           details={"expected": length})
        md5 = hashlib.md5()
        with open(tmp, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                md5.update(block)
        final = self.state.path("mp", session["upload_session_id"], str(n))
        os.replace(tmp, final)
        etag = '"' + md5.hexdigest() + '"'
        session["_parts"][n] = {"size": written, "etag": etag, "path": final}
        return web.Response(status=200, headers={"ETag": etag})

    async def raw_put(self, request):
        name = request.match_info["name"]
        if not RAW_NAME.match(name) or name in (".", ".."):
            raise ApiError(400, "invalid_name", "name must be letters, digits, '.', '_' or '-'")
        path = self.state.path("raw", name)
        h = hashlib.sha256()
        request["record"]["_hash"] = h  # hashed once, for the answer and the recording
        size = 0
        drop_after = request.get("drop_after")
        with open(path, "wb") as f:
            while True:
                want = 1 << 20
                if drop_after is not None:
                    want = min(want, drop_after - size)
                    if want <= 0:
                        break
                chunk = await request.content.read(want)
                if not chunk:
                    break
                h.update(chunk)
                size += len(chunk)
                request["record"]["body_size"] += len(chunk)
                f.write(chunk)
        if drop_after is not None:
            self.drop_connection(request)
            return web.Response(status=499)
        digest = h.hexdigest()
        request["record"]["body_truncated"] = size > 0
        self.state.raw[name] = {"size": size, "sha256": digest, "path": path}
        return json_response({"name": name, "size": size, "sha256": digest}, status=201)

    # -- control API ------------------------------------------------------------
    async def control_json(self, request):
        raw = await request.read()
        if not raw:
            return {}
        try:
            return json.loads(raw)
        except ValueError:
            raise ApiError(400, "invalid_json", "control body is not JSON") from None

    async def c_state(self, request):
        return json_response({"port": self.port, **self.state.summary()})

    async def c_reset(self, request):
        self.state.reset()
        self.live.reset()
        self.reseed()
        return json_response({"reset": True})

    async def c_counts(self, request):
        return json_response(self.state.counts())

    async def c_scope(self, request):
        """The scope blocks a collector would be shown, and the digest to accept: the pending
        block's when there is one, else the effective one's."""
        effective = self.state.scope_block(self.config["scope"], None)
        pending = None
        if self.config["pending_scope"] is not None:
            pending = self.state.scope_block(self.config["pending_scope"], None)
        # The digest first, so that the simplest reader of the text finds it.
        return json_response({"digest": (pending or effective)["digest"], "effective": effective,
                              "pending": pending})

    async def c_scope_reask(self, request):
        """The firm asks again for the scope in force: every device's acknowledgement of it
        is forgotten, so its block says requires_ack true until acknowledged once more."""
        await self.read_body(request)
        version = self.config["scope"]["version"]
        for device in self.state.devices.values():
            device.acknowledged.pop(version, None)
        return json_response({"reasked": version})

    def mint_link(self, host=None):
        token = "xzr_" + secrets.token_urlsafe(24)
        self.state.tokens[token] = None
        host = host or f"127.0.0.1:{self.port}"
        return {"token": token, "link": f"https://{host}/collect#t={token}"}

    async def c_enrollment_link(self, request):
        body = await self.control_json(request)
        host = body.get("host") if isinstance(body, dict) else None
        if host is not None and (not isinstance(host, str) or not re.match(r"^[A-Za-z0-9.:\[\]-]+$", host)):
            raise ApiError(400, "invalid_body", "host is a host name, optionally with a port")
        return json_response(self.mint_link(host), status=201)

    async def c_config(self, request):
        changes = await self.control_json(request)
        if not isinstance(changes, dict):
            raise ApiError(400, "invalid_body", "config changes are an object")
        unknown = [k for k in changes if k not in DEFAULT_CONFIG]
        if unknown:
            raise ApiError(400, "unknown_config_key", ", ".join(unknown))
        if "upload_mode" in changes and changes["upload_mode"] not in ("tus", "multipart"):
            raise ApiError(400, "invalid_body", "upload_mode is tus or multipart")
        if "chaos" in changes and (isinstance(changes["chaos"], bool)
                                   or not isinstance(changes["chaos"], (int, float))
                                   or not 0 <= changes["chaos"] <= 1):
            raise ApiError(400, "invalid_body", "chaos is a fraction from 0 to 1")
        if "chaos_seed" in changes and not is_int(changes["chaos_seed"]):
            raise ApiError(400, "invalid_body", "chaos_seed is an integer")
        if "chaos_routes" in changes and changes["chaos_routes"] not in ("all", "uploads"):
            raise ApiError(400, "invalid_body", "chaos_routes is all or uploads")
        for k, v in changes.items():
            if k == "limits" and isinstance(v, dict):
                self.config["limits"].update(v)
            else:
                self.config[k] = v
        if "chaos" in changes or "chaos_seed" in changes:
            self.reseed()
        return json_response({"config": self.config})

    async def c_tokens(self, request):
        body = await self.control_json(request)
        for token in body.get("tokens", []):
            self.state.tokens.setdefault(token, None)
        return json_response({"enrollment_tokens": self.state.tokens})

    async def c_commands(self, request):
        body = await self.control_json(request)
        device_id = body.get("device_id")
        if device_id is not None and device_id not in self.state.devices:
            raise ApiError(404, "unknown_device", "no such device")
        queued = []
        for c in body.get("commands", []):
            if not isinstance(c, dict) or not isinstance(c.get("type"), str):
                raise ApiError(400, "invalid_body", "a command needs a type")
            command = {"command_id": c.get("command_id") or uuid7(), "type": c["type"]}
            if c.get("params") is not None:
                command["params"] = c["params"]
            queued.append(command)
        if device_id is None:
            self.state.global_commands.extend(queued)
        else:
            self.state.devices[device_id].commands.extend(queued)
        return json_response({"queued": queued})

    async def c_faults_add(self, request):
        body = await self.control_json(request)
        specs = body.get("faults") if isinstance(body.get("faults"), list) else [body]
        added = [self.state.add_fault(s) for s in specs]
        return json_response({"faults": added})

    async def c_faults_list(self, request):
        return json_response({"faults": [f for f in self.state.faults if f["remaining"] > 0]})

    async def c_faults_clear(self, request):
        self.state.faults = []
        return json_response({"faults": []})

    async def c_requests(self, request):
        since = int(request.query.get("since", "0"))
        route = request.query.get("route")
        failed = request.query.get("failed") in ("1", "true")
        out = self.state.recorder.select(since, route, failed)
        # The answer json_response would make of the records' dicts.
        return web.Response(body=('{"requests": [' + ", ".join(out) + "]}").encode("utf-8"),
                            content_type="application/json")

    async def c_requests_clear(self, request):
        self.state.recorder.records = []
        return json_response({"requests": []})

    async def c_revoke(self, request):
        device = self.state.devices.get(request.match_info["device_id"])
        if device is None:
            raise ApiError(404, "unknown_device", "no such device")
        device.revoked = True
        return json_response({"revoked": device.device_id})

    async def c_pause_state(self, request):
        """Records a pause state the server learnt elsewhere (the portal, the firm)."""
        device = self.state.devices.get(request.match_info["device_id"])
        if device is None:
            raise ApiError(404, "unknown_device", "no such device")
        body = await self.control_json(request)
        changed_at = parse_rfc3339(body.get("changed_at"))
        if not isinstance(body.get("state"), str) or changed_at is None:
            raise ApiError(400, "invalid_body", "needs a state and a changed_at time")
        device.pause_state = body["state"]
        device.state_changed_at = changed_at
        return json_response(device.summary())

    async def c_snapshot(self, request):
        fid = request.match_info["freeze_id"]
        if fid not in self.state.freezes:
            raise ApiError(404, "unknown_freeze_request", "no such freeze request")
        _, freeze = self.state.freezes[fid]
        body = await self.control_json(request)
        if body.pop("confirm", False):
            freeze.update({
                "status": "confirmed", "confirmed_by": "attorney@firm.example",
                "batches_committed": 1, "batch_count": 1,
                "snapshots": [{"snapshot_id": uuid7(), "batch": 1, "batch_count": 1,
                               "member_count": freeze["_members"],
                               "population_sha256": freeze["members_digest"],
                               "members_sha256": freeze["members_digest"], "audit_id": uuid7()}],
                "not_frozen": {}, "out_of_scope": 0})
        freeze.update(body)
        return json_response({k: v for k, v in freeze.items() if not k.startswith("_")})

    async def c_object(self, request):
        obj = self.state.objects.get(request.match_info["sha256"])
        if obj is None:
            raise ApiError(404, "unknown_object", "no verified object with that digest")
        return web.FileResponse(obj["path"])

    async def c_raw(self, request):
        raw = self.state.raw.get(request.match_info["name"])
        if raw is None:
            raise ApiError(404, "unknown_raw", "no such raw upload")
        return json_response({"size": raw["size"], "sha256": raw["sha256"]})

    async def c_tus_expire(self, request):
        resource = self.state.tus.get(request.match_info["upload_id"])
        if resource is None:
            raise ApiError(404, "unknown_upload", "no such upload")
        resource["expired"] = True
        return json_response({"expired": request.match_info["upload_id"]})

    # -- live-search relay -----------------------------------------------------------
    async def live_ws(self, request):
        """The relay's WebSocket: the device's bearer credential, then the RFC 6455 opening
        handshake, then frames until either side closes or the control API cuts it."""
        device = self.authenticate(request)
        headers = request.headers
        upgrade = headers.get("Upgrade", "").lower() == "websocket"
        connection = "upgrade" in [t.strip().lower() for t in headers.get("Connection", "").split(",")]
        version = headers.get("Sec-WebSocket-Version") == "13"
        key = headers.get("Sec-WebSocket-Key")
        self.verdict(request, "websocket_upgrade", upgrade and connection, [headers.get("Upgrade"),
                                                                           headers.get("Connection")])
        self.verdict(request, "websocket_version", version, headers.get("Sec-WebSocket-Version"))
        self.verdict(request, "websocket_key", live_relay.valid_client_key(key), key)
        if not (upgrade and connection and version and live_relay.valid_client_key(key)):
            raise ApiError(400, "websocket_handshake", "not a WebSocket opening handshake",
                           headers={"Sec-WebSocket-Version": "13"})
        conn = live_relay.LiveConnection(self.live, device, request)
        self.live.connections.append(conn)
        resp = UpgradeResponse(live_relay.accept_key(key))
        try:
            await resp.prepare(request)
            request.protocol.set_parser(live_relay.FrameParser(conn.queue))
            await conn.run()
        finally:
            conn.info["open"] = False
            conn.info["closed_at"] = now_rfc3339()
            conn.cut()
        return resp

    def live_target(self, spec):
        conn = self.live.target(spec.get("device_id"))
        if conn is None:
            raise ApiError(409, "no_live_connection", "no open relay connection")
        return conn

    @staticmethod
    def apply_changes(body, spec):
        body.update(spec.get("set") or {})
        for k in spec.get("omit") or []:
            body.pop(k, None)
        return body

    async def c_live_query(self, request):
        """Signs a live query with the server key and sends it: {"text", "limit"?, "query_id"?,
        "author"?, "audit_id"?, "device_id"?, "set"?, "omit"?, "purpose"?}."""
        spec = await request.json()
        conn = self.live_target(spec)
        body = {"spec": "quintar-collector/1", "kind": "live_query", "query_id": spec.get("query_id") or uuid7(),
                "device_id": conn.device.device_id, "text": spec.get("text", ""), "limit": spec.get("limit", 50)}
        for k in ("author", "audit_id"):
            if k in spec:
                body[k] = spec[k]
        self.apply_changes(body, spec)
        frame = self.live.signed_frame("query", body, spec.get("purpose", "live-query"))
        if isinstance(body.get("query_id"), str):
            self.live.queries[body["query_id"]] = body
        text, ok = self.live.send(conn, frame)
        self.live.last_query = (conn.device.device_id, text)
        return json_response({"sent": ok, "frame": frame, "query_id": body.get("query_id")})

    async def c_live_prioritise(self, request):
        """Signs and sends a prioritise request: {"query_id", "hit_ref", "device_id"?, "set"?,
        "omit"?, "purpose"?}."""
        spec = await request.json()
        conn = self.live_target(spec)
        body = {"kind": "prioritise", "device_id": conn.device.device_id, "query_id": spec.get("query_id"),
                "hit_ref": spec.get("hit_ref")}
        self.apply_changes(body, spec)
        frame = self.live.signed_frame("prioritise", body, spec.get("purpose", "prioritise"))
        text, ok = self.live.send(conn, frame)
        return json_response({"sent": ok, "frame": frame})

    async def c_live_replay(self, request):
        """Sends the last query frame again, byte for byte."""
        spec = await request.json() if request.can_read_body else {}
        if self.live.last_query is None:
            raise ApiError(409, "no_query", "no query was sent yet")
        device_id, text = self.live.last_query
        conn = self.live_target({"device_id": spec.get("device_id", device_id)})
        _, ok = self.live.send(conn, text)
        return json_response({"sent": ok, "text": text})

    async def c_live_send(self, request):
        """Sends any frame as it is: {"text"} as a text frame, or {"binary_b64"} as a binary one."""
        spec = await request.json()
        conn = self.live_target(spec)
        if "binary_b64" in spec:
            ok = conn.write(live_relay.OP_BINARY, base64.b64decode(spec["binary_b64"]))
        else:
            _, ok = self.live.send(conn, spec.get("text", ""))
        return json_response({"sent": ok})

    async def c_live_cut(self, request):
        """Drops the open relay connections (of one device, or all) without a close frame."""
        spec = await request.json() if request.can_read_body else {}
        conns = self.live.open_connections(spec.get("device_id"))
        for conn in conns:
            conn.cut()
        return json_response({"cut": [c.id for c in conns]})

    async def c_live_pongs(self, request):
        """{"stall": true} stops answering WebSocket pings; false answers them again."""
        spec = await request.json()
        self.live.stall_pongs = bool(spec.get("stall"))
        return json_response({"stall": self.live.stall_pongs})

    async def c_live(self, request):
        """Connections, hellos, frames received (with verdicts) and frames sent."""
        since = int(request.query.get("since", "0"))
        return json_response({
            "connections": [c.info for c in self.live.connections],
            "open": len(self.live.open_connections()),
            "hellos": self.live.hellos,
            "frames": [f for f in self.live.frames if f["seq"] > since],
            "sent": self.live.sent,
            "stall_pongs": self.live.stall_pongs,
            "server_key_id": self.state.server_key.key_id,
        })

    # -- application ----------------------------------------------------------------
    def make_app(self):
        app = web.Application(middlewares=[self.record_mw, self.fault_mw],
                              client_max_size=512 * 1024 * 1024)
        p = self.prefix
        add = app.router.add_route
        add("POST", p + "/enroll", self.enroll, name="enroll")
        add("GET", p + "/scope", self.scope, name="scope")
        add("POST", p + "/scope/{version}/ack", self.scope_ack, name="scope_ack")
        add("POST", p + "/credentials/rotate", self.rotate, name="rotate")
        add("POST", p + "/manifests", self.manifests, name="manifests")
        add("POST", p + "/manifests/{manifest_id}/entries/{ordinal}/upload", self.upload_begin,
            name="upload_begin")
        add("POST", p + "/manifests/{manifest_id}/entries/{ordinal}/complete", self.upload_complete,
            name="upload_complete")
        add("POST", p + "/snapshots", self.snapshots, name="snapshots")
        add("GET", p + "/snapshots/{freeze_id}", self.snapshot_get, name="snapshot_get")
        add("POST", p + "/heartbeat", self.heartbeat, name="heartbeat")
        add("GET", p + "/live/ws", self.live_ws, name="live_ws")
        add("OPTIONS", "/uploads/tus", self.tus_options, name="tus_options")
        add("POST", "/uploads/tus", self.tus_post, name="tus_post")
        add("HEAD", "/uploads/tus/{upload_id}", self.tus_head, name="tus_head")
        add("PATCH", "/uploads/tus/{upload_id}", self.tus_patch, name="tus_patch")
        add("PUT", "/uploads/mp/{session_id}/{part}", self.mp_put, name="mp_put")
        add("PUT", "/raw/{name}", self.raw_put, name="raw_put")
        add("GET", "/_control/state", self.c_state)
        add("GET", "/_control/counts", self.c_counts)
        add("GET", "/_control/scope", self.c_scope)
        add("POST", "/_control/scope/reask", self.c_scope_reask)
        add("POST", "/_control/enrollment-link", self.c_enrollment_link)
        add("POST", "/_control/reset", self.c_reset)
        add("POST", "/_control/config", self.c_config)
        add("POST", "/_control/enrollment-tokens", self.c_tokens)
        add("POST", "/_control/commands", self.c_commands)
        add("POST", "/_control/faults", self.c_faults_add)
        add("GET", "/_control/faults", self.c_faults_list)
        add("DELETE", "/_control/faults", self.c_faults_clear)
        add("GET", "/_control/requests", self.c_requests)
        add("DELETE", "/_control/requests", self.c_requests_clear)
        add("POST", "/_control/devices/{device_id}/revoke", self.c_revoke)
        add("POST", "/_control/devices/{device_id}/pause-state", self.c_pause_state)
        add("POST", "/_control/snapshots/{freeze_id}", self.c_snapshot)
        add("GET", "/_control/objects/{sha256}", self.c_object)
        add("GET", "/_control/raw/{name}", self.c_raw)
        add("POST", "/_control/tus/{upload_id}/expire", self.c_tus_expire)
        add("GET", "/_control/live", self.c_live)
        add("POST", "/_control/live/query", self.c_live_query)
        add("POST", "/_control/live/prioritise", self.c_live_prioritise)
        add("POST", "/_control/live/replay", self.c_live_replay)
        add("POST", "/_control/live/send", self.c_live_send)
        add("POST", "/_control/live/cut", self.c_live_cut)
        add("POST", "/_control/live/pongs", self.c_live_pongs)
        return app


class UpgradeResponse(web.StreamResponse):
    """101 Switching Protocols, written as it is: no body framing, the connection is the
    WebSocket's afterwards."""
    _length_check = False

    def __init__(self, accept):
        super().__init__(status=101, headers={"Upgrade": "websocket", "Connection": "Upgrade",
                                               "Sec-WebSocket-Accept": accept})
        self.force_close()


def status_of(freeze):
    return {"freeze_request_id": freeze["freeze_request_id"], "walk_id": freeze["walk_id"],
            "status": freeze["status"]}


def public_session_view(session):
    return {k: v for k, v in session.items() if not k.startswith("_")}


def tus_metadata(session):
    def b64(text):
        return base64.b64encode((text or "").encode("utf-8")).decode("ascii")
    return ",".join([f"bucketName {b64(session.get('bucket'))}",
                     f"contentType {b64(session.get('content_type') or 'application/octet-stream')}",
                     f"objectName {b64(session.get('object_key'))}"])


def parse_tus_metadata(text):
    if text is None:
        return None
    out = {}
    for pair in text.split(","):
        key, _, value = pair.partition(" ")
        try:
            out[key] = base64.b64decode(value, validate=True).decode("utf-8")
        except ValueError:
            return None
    return out


def fraction(text):
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError("a fraction from 0 to 1")
    return value


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Reference collection server for tests (loopback only).")
    ap.add_argument("--http", action="store_true", help="plain http instead of https")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    ap.add_argument("--cert-dir", help="folder for ca.pem, server.pem, server-key.pem (default: temporary)")
    ap.add_argument("--cert", help="serve this PEM certificate (with --key) instead of making a test CA")
    ap.add_argument("--key", help="PEM private key of --cert")
    ap.add_argument("--data-dir", help="folder for received content (default: temporary, removed at exit)")
    ap.add_argument("--prefix", default="/collector/v1", help="path of the collector API under the origin")
    ap.add_argument("--upload-mode", choices=("tus", "multipart"), default="tus")
    ap.add_argument("--chunk-size", type=int, help="tus chunk / multipart part size in bytes")
    ap.add_argument("--enrollment-token", action="append", help="accept this enrollment token (repeatable)")
    ap.add_argument("--state-file", help="keep the state in this file across restarts (with the same --data-dir)")
    ap.add_argument("--chaos", type=fraction, help="fraction of collector and upload requests given a random fault")
    ap.add_argument("--chaos-seed", type=int, help="seed of the random faults (default 0)")
    ap.add_argument("--chaos-routes", choices=("all", "uploads"),
                    help="requests the random faults touch: all (default) or uploads (tus and part requests only)")
    ap.add_argument("--mint-link", action="store_true",
                    help="mint an enrollment token at start; the ready line carries its link")
    ap.add_argument("--no-recording", action="store_true",
                    help="keep no recording of requests (GET /_control/requests answers none): "
                         "for passes of very many items, whose recording would fill the memory")
    ap.add_argument("--verbose", action="store_true", help="access log on standard error")
    args = ap.parse_args(argv)
    if bool(args.cert) != bool(args.key) or (args.cert and args.http):
        ap.error("--cert and --key go together, and not with --http")
    if args.state_file and not args.data_dir:
        ap.error("--state-file needs --data-dir (the content the state refers to)")
    return args


async def serve(args):
    # Signals first, so a SIGTERM right after the ready line still stops cleanly.
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    temp_dirs = []
    data_dir = args.data_dir
    if data_dir is None:
        data_dir = tempfile.mkdtemp(prefix="orvo-refserver-data-")
        temp_dirs.append(data_dir)
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    server = Server(args, data_dir)
    ssl_context = None
    ca_file = None
    if not args.http:
        cert_dir = args.cert_dir
        if cert_dir is None:
            cert_dir = tempfile.mkdtemp(prefix="orvo-refserver-pki-")
            temp_dirs.append(cert_dir)
        kept = [os.path.join(cert_dir, n) for n in ("ca.pem", "server.pem", "server-key.pem")]
        if args.cert:
            # A certificate made elsewhere (e.g. by the openssl tool); its CA is the caller's.
            cert_file, key_file = args.cert, args.key
        elif args.state_file and all(os.path.exists(p) for p in kept):
            # A restart with kept state keeps its certificates, so clients that trust the CA still do.
            ca_file, cert_file, key_file = kept
        else:
            ca_file, cert_file, key_file = crypto.make_test_pki(cert_dir)
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.minimum_version = ssl.TLSVersion.TLSv1_2
        ssl_context.load_cert_chain(cert_file, key_file)
    app = server.make_app()
    runner = web.AppRunner(app, access_log=None if not args.verbose else web.access_logger,
                           handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=ssl_context, backlog=128,
                       shutdown_timeout=1.0)
    await site.start()
    server.port = site._server.sockets[0].getsockname()[1]
    origin = f"{server.scheme}://127.0.0.1:{server.port}"
    ready = {"ready": True, "port": server.port, "origin": origin, "base_url": origin + server.prefix,
             "control_url": origin + "/_control", "ca_file": ca_file, "data_dir": data_dir,
             "pid": os.getpid()}
    if args.mint_link:
        ready["enrollment_link"] = server.mint_link()["link"]
    server.state.save()
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    await stop.wait()
    await runner.cleanup()
    for d in temp_dirs:
        shutil.rmtree(d, ignore_errors=True)


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
