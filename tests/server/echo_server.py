#!/usr/bin/python3
"""Scriptable HTTP(S) server on loopback for the HTTP-layer and client tests.

Every request outside /__control/ is recorded and answered by the next scripted
step (default: 200 with the body {}). Control endpoints:
  POST /__control/script    body: JSON list of steps, appended to the queue
  GET  /__control/requests  the recorded requests, oldest first
  POST /__control/reset     empties the queue and the record
A step is {"status": int, "headers": [[name, value], ...], "body": text,
"body_b64": text, "action": "respond" | "drop" | "stall" | "drip" | "endless",
"stall_s": seconds, "drip_bytes": n, "drip_every_s": seconds, "length": n}.
"unread" answers before reading the request's body, then neither reads nor
closes for stall_s seconds (as some servers do after an early error answer).
"drop" closes the connection without an answer; "stall" keeps it open and
silent for stall_s seconds, then drops it; "drip" announces a body of `length`
bytes and sends drip_bytes of it every drip_every_s; "endless" sends a chunked
body that never ends (until the client goes away).

Usage: echo_server.py [--http] [--cert-dir DIR] [--cert-host NAME ...] [--bind ADDR]
With https (the default) a test CA and a server certificate are made at start;
the CA is written to DIR/ca.pem. Prints "READY <port>" once listening.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import crypto  # the reference server's test PKI, beside this file


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.requests = []


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this each answer
        # waits for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _send(self, status, headers, body, head=False):
        self.send_response_only(status)
        names = {k.lower() for k, _ in headers}
        for k, v in headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)
        self.wfile.flush()

    def _trickle(self, step, action):
        self.close_connection = True
        self.send_response_only(int(step.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        if action == "drip":
            length = int(step.get("length", 1000))
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b"x" * int(step.get("drip_bytes", 65536))
        every = float(step.get("drip_every_s", 0))
        sent = 0
        try:
            while action == "endless" or sent < length:
                if action == "drip":
                    part = piece[: length - sent]
                    self.wfile.write(part)
                else:
                    part = piece
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                sent += len(part)
                if every:
                    time.sleep(every)
        except OSError:
            pass  # the client gave up, as it should

    def _control(self, body):
        path = self.path
        if path == "/__control/script" and self.command == "POST":
            steps = json.loads(body.decode("utf-8"))
            with STATE.lock:
                STATE.queue.extend(steps)
            return self._send(200, [], b"{}")
        if path == "/__control/requests" and self.command == "GET":
            with STATE.lock:
                data = json.dumps(STATE.requests).encode("utf-8")
            return self._send(200, [("Content-Type", "application/json")], data)
        if path == "/__control/reset" and self.command == "POST":
            with STATE.lock:
                STATE.queue.clear()
                STATE.requests.clear()
            return self._send(200, [], b"{}")
        return self._send(404, [], b"")

    def _handle(self):
        if self.path.startswith("/__control/"):
            return self._control(self._read_body())
        with STATE.lock:
            unread = bool(STATE.queue) and STATE.queue[0].get("action") == "unread"
        body = b"" if unread else self._read_body()
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
                "client_port": self.client_address[1],
            })
            step = STATE.queue.pop(0) if STATE.queue else {}
        action = step.get("action", "respond")
        if action == "stall":
            time.sleep(float(step.get("stall_s", 5)))
            action = "drop"
        if action == "unread":
            self._send(int(step.get("status", 200)), [("Content-Type", "application/json")], b"{}")
            time.sleep(float(step.get("stall_s", 5)))
            action = "drop"
        if action in ("drip", "endless"):
            return self._trickle(step, action)
        if action == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "body_b64" in step:
            payload = base64.b64decode(step["body_b64"])
        elif "body" in step:
            payload = step["body"].encode("utf-8")
        else:
            payload = b"{}"
        headers = [tuple(h) for h in step.get("headers", [["Content-Type", "application/json"]])]
        self._send(int(step.get("status", 200)), headers, payload, head=self.command == "HEAD")

    do_GET = do_POST = do_PUT = do_PATCH = do_HEAD = do_DELETE = do_OPTIONS = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, family):
        self.address_family = family
        super().__init__(address, handler)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--http", action="store_true")
    parser.add_argument("--cert-dir")
    parser.add_argument("--cert-host", action="append")
    parser.add_argument("--bind", default="127.0.0.1")
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, 0), Handler, family)
    if not args.http:
        if not args.cert_dir:
            parser.error("https needs --cert-dir")
        hosts = args.cert_host or ["localhost", "127.0.0.1", "::1"]
        _, cert, key = crypto.make_test_pki(args.cert_dir, hosts)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    # Stop when the test process that started us goes away.
    parent = os.getppid()
    threading.Thread(target=watch_parent, args=(parent,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
