"""The server side of the live-search relay: an RFC 6455 WebSocket written by hand on
aiohttp's connection (so that every frame rule, masking included, is checked here),
the firm's signed live queries and prioritise requests, and the checks of what the
collector answers, each frame recorded with its verdicts.
"""

import asyncio
import base64
import hashlib
import itertools
import struct

import crypto
import jcs
from state import now_rfc3339, uuid7

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_MESSAGE = 16 * 1024 * 1024

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

QUERY_CODES = ("bad_signature", "paused", "limit", "grammar", "index_unavailable")
PRIORITISE_CODES = ("bad_signature", "paused", "unknown_hit", "out_of_scope")
RESULT_MEMBERS = ("device_id", "evaluated_at", "hits", "index_fresh_as_of", "kind", "not_evidence",
                  "query_id", "spec", "total_hits", "truncated")
HIT_MEMBERS = ("entry_id", "hit_ref", "kind", "primary_time", "provider", "sha256", "size", "snippet", "title")


def accept_key(key):
    """Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 section 4.2.2)."""
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + WS_GUID).digest()).decode("ascii")


def valid_client_key(key):
    try:
        return key is not None and len(base64.b64decode(key, validate=True)) == 16
    except ValueError:
        return False


def frame_bytes(opcode, payload=b"", fin=True):
    """One unmasked server frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class ProtocolViolation(Exception):
    pass


class FrameParser:
    """Fed by aiohttp's protocol with the bytes after the upgrade; puts complete frames
    (opcode, fin, payload) on a queue, or a ProtocolViolation, or None at the end."""

    def __init__(self, queue):
        self.queue = queue
        self.buf = bytearray()
        self.failed = False

    def feed_eof(self):
        self.queue.put_nowait(None)

    def feed_data(self, data):
        if self.failed:
            return False, b""
        self.buf += data
        try:
            while True:
                frame = self._next()
                if frame is None:
                    break
                self.queue.put_nowait(frame)
        except ProtocolViolation as e:
            self.failed = True
            self.queue.put_nowait(e)
        return False, b""

    def _next(self):
        b = self.buf
        if len(b) < 2:
            return None
        fin = bool(b[0] & 0x80)
        if b[0] & 0x70:
            raise ProtocolViolation("reserved bits set")
        opcode = b[0] & 0x0F
        masked = bool(b[1] & 0x80)
        n = b[1] & 0x7F
        pos = 2
        if n == 126:
            if len(b) < 4:
                return None
            n = struct.unpack_from("!H", b, 2)[0]
            pos = 4
        elif n == 127:
            if len(b) < 10:
                return None
            n = struct.unpack_from("!Q", b, 2)[0]
            pos = 10
        if not masked:
            raise ProtocolViolation("client frame not masked")
        if n > MAX_MESSAGE:
            raise ProtocolViolation("frame too large")
        if opcode >= 0x8 and (n > 125 or not fin):
            raise ProtocolViolation("bad control frame")
        if len(b) < pos + 4 + n:
            return None
        mask = b[pos:pos + 4]
        payload = bytearray(b[pos + 4:pos + 4 + n])
        for i in range(n):
            payload[i] ^= mask[i & 3]
        del b[:pos + 4 + n]
        return opcode, fin, bytes(payload)


class LiveConnection:
    ids = itertools.count(1)

    def __init__(self, relay, device, request):
        self.id = next(self.ids)
        self.relay = relay
        self.device = device
        self.transport = request.transport
        self.queue = asyncio.Queue()
        self.info = {
            "connection": self.id, "device_id": device.device_id, "opened_at": now_rfc3339(),
            "authorization": request.headers.get("Authorization", "").startswith("Bearer "),
            "headers": [[k, v] for k, v in request.headers.items() if k.lower() != "authorization"],
            "open": True, "close_code": None, "violation": None, "pings": 0, "frames": 0,
        }

    def write(self, opcode, payload=b""):
        if self.transport is None or self.transport.is_closing():
            return False
        self.transport.write(frame_bytes(opcode, payload))
        return True

    def send_text(self, text):
        return self.write(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text)

    def cut(self):
        if self.transport is not None:
            self.transport.abort()

    async def run(self):
        message, opcode = bytearray(), None
        while True:
            item = await self.queue.get()
            if item is None:
                return
            if isinstance(item, ProtocolViolation):
                self.info["violation"] = str(item)
                self.write(OP_CLOSE, struct.pack("!H", 1002))
                return
            op, fin, payload = item
            if op == OP_PING:
                self.info["pings"] += 1
                if not self.relay.stall_pongs:
                    self.write(OP_PONG, payload)
                continue
            if op == OP_PONG:
                continue
            if op == OP_CLOSE:
                self.info["close_code"] = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.write(OP_CLOSE, payload[:2])
                return
            if op in (OP_TEXT, OP_BINARY):
                if opcode is not None:
                    self.info["violation"] = "new message inside a fragmented one"
                    return
                opcode, message = op, bytearray(payload)
            elif op == OP_CONT:
                if opcode is None:
                    self.info["violation"] = "continuation without a message"
                    return
                message += payload
            else:
                self.info["violation"] = f"unknown opcode {op}"
                return
            if len(message) > MAX_MESSAGE:
                self.info["violation"] = "message too large"
                return
            if fin:
                self.info["frames"] += 1
                self.relay.received(self, opcode, bytes(message))
                message, opcode = bytearray(), None


class LiveRelay:
    """Connections, what was sent on them, and what came back with its verdicts."""

    def __init__(self, server):
        self.server = server
        self.connections = []
        self.reset()

    def reset(self):
        for conn in self.connections:
            conn.cut()
        self.connections = []
        self.frames = []  # received frames with verdicts
        self.hellos = []
        self.sent = []  # frames the server sent through the control API
        self.queries = {}  # query_id -> sent query body
        self.last_query = None  # (connection, text) of the last query frame sent
        self.stall_pongs = False
        self.seq = itertools.count(1)

    @property
    def key(self):
        return self.server.state.server_key

    def open_connections(self, device_id=None):
        return [c for c in self.connections if c.info["open"]
                and (device_id is None or c.device.device_id == device_id)]

    def target(self, device_id=None):
        conns = self.open_connections(device_id)
        return conns[-1] if conns else None

    # -- frames from the collector ----------------------------------------------------
    def received(self, conn, opcode, payload):
        record = {"seq": next(self.seq), "connection": conn.id, "device_id": conn.device.device_id,
                  "time": now_rfc3339(), "opcode": "text" if opcode == OP_TEXT else "binary",
                  "size": len(payload), "type": None, "verdicts": []}
        self.frames.append(record)

        def verdict(check, ok, detail=None):
            v = {"check": check, "ok": bool(ok)}
            if detail is not None:
                v["detail"] = detail
            record["verdicts"].append(v)
            return ok

        try:
            text = payload.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        record["text"] = text if text is not None and len(payload) <= 1024 * 1024 else None
        if not verdict("text_frame", opcode == OP_TEXT and text is not None):
            record["ok"] = False
            return
        try:
            value = jcs.parse(payload)
        except jcs.JCSError as e:
            verdict("strict_json", False, str(e))
            record["ok"] = False
            return
        verdict("strict_json", True)
        verdict("canonical", jcs.canonical_bytes(value) == payload)
        kind = value.get("type") if isinstance(value, dict) else None
        record["type"] = kind
        if kind == "hello":
            self.check_hello(conn, value, verdict)
            self.hellos.append({"connection": conn.id, "device_id": conn.device.device_id, "hello": value,
                                "first_frame": conn.info["frames"] == 1})
        elif kind == "result":
            self.check_result(conn, value, verdict)
        elif kind == "query_refused":
            self.check_reply(value, ("code", "query_id", "type"), QUERY_CODES, verdict)
        elif kind == "prioritise_ack":
            self.check_reply(value, ("entry_id", "hit_ref", "query_id", "type"), None, verdict)
            verdict("entry_id", value.get("entry_id") is None or isinstance(value.get("entry_id"), str))
        elif kind == "prioritise_refused":
            self.check_reply(value, ("code", "hit_ref", "query_id", "type"), PRIORITISE_CODES, verdict)
        elif kind in ("ping", "pong"):
            verdict("members", set(value) == {"type"}, sorted(value))
        else:
            verdict("known_type", False, kind)
        record["ok"] = all(v["ok"] for v in record["verdicts"])

    def check_hello(self, conn, value, verdict):
        verdict("members", set(value) == {"device_id", "index", "tool", "type"}, sorted(value))
        verdict("device_id", value.get("device_id") == conn.device.device_id, value.get("device_id"))
        verdict("tool", isinstance(value.get("tool"), str) and value.get("tool") != "")
        index = value.get("index")
        ok = (isinstance(index, dict) and set(index) == {"fresh_as_of", "items"} and index["fresh_as_of"] is None
              and isinstance(index["items"], int) and not isinstance(index["items"], bool) and index["items"] >= 0)
        verdict("index", ok, index)
        verdict("first_frame", conn.info["frames"] == 1)

    def check_reply(self, value, members, codes, verdict):
        verdict("members", set(value) == set(members), sorted(value))
        verdict("query_id", value.get("query_id") in self.queries, value.get("query_id"))
        if codes is not None:
            verdict("code", value.get("code") in codes, value.get("code"))

    def check_result(self, conn, value, verdict):
        verdict("members", set(value) == {"body", "digest", "envelope", "type"}, sorted(value))
        signed = {k: v for k, v in value.items() if k != "type"}
        ok, reason = crypto.verify_signed_object(signed, conn.device.key_der, "live-result")
        verdict("signature:live-result", ok, reason)
        body = value.get("body")
        if not isinstance(body, dict):
            verdict("body", False)
            return
        verdict("body_members", set(body) == set(RESULT_MEMBERS), sorted(body))
        verdict("spec", body.get("spec") == "quintar-collector/1")
        verdict("kind", body.get("kind") == "live_result")
        verdict("not_evidence", body.get("not_evidence") is True)
        verdict("device_id", body.get("device_id") == conn.device.device_id)
        query = self.queries.get(body.get("query_id"))
        verdict("query_id", query is not None, body.get("query_id"))
        hits = body.get("hits")
        if not verdict("hits", isinstance(hits, list)):
            return
        hits_ok = all(isinstance(h, dict) and set(h) == set(HIT_MEMBERS) and h["title"] is None
                      and h["snippet"] is None and isinstance(h["hit_ref"], str) for h in hits)
        verdict("hit_objects", hits_ok)
        total = body.get("total_hits")
        verdict("total_hits", isinstance(total, int) and not isinstance(total, bool) and total >= len(hits), total)
        verdict("truncated", isinstance(body.get("truncated"), bool))
        if query is not None and isinstance(query.get("limit"), int):
            verdict("limit", len(hits) <= query["limit"], len(hits))
        gen = value.get("envelope", {}).get("generated_at") if isinstance(value.get("envelope"), dict) else None
        verdict("generated_at", isinstance(gen, str), gen)

    # -- frames to the collector ------------------------------------------------------
    def signed_frame(self, frame_type, body, purpose, key=None):
        frame = (key or self.key).sign(body, purpose, now_rfc3339())
        frame["type"] = frame_type
        return frame

    def send(self, conn, value_or_text):
        text = value_or_text if isinstance(value_or_text, str) else jcs.canonical_string(value_or_text)
        ok = conn.send_text(text)
        self.sent.append({"connection": conn.id, "text": text, "sent": ok})
        return text, ok
