#!/usr/bin/env python3
"""A loopback HTTP/1.1 peer for the same-protocol floor (bench_floor).

    replay_server.py record --port P --upstream-port Q --out DIR
        A proxy on 127.0.0.1:P in front of the reference server on
        127.0.0.1:Q. Every request is passed on byte for byte; every answer is
        passed back with "127.0.0.1:Q" turned into "127.0.0.1:P" (same length,
        so lengths and everything else stay as they were), so that the client
        keeps talking to the proxy. Each client connection gets its own
        upstream connection. On SIGTERM/SIGINT it writes DIR/requests.bin (the
        raw requests, back to back), DIR/answers.bin (the raw answers) and
        DIR/index.json (per request: connection, order, times, offsets).
    replay_server.py serve --port P --recording DIR [--record-to DIR2]
        Answers each request with the answer recorded for the same raw bytes
        (request line, header block and body); a request never recorded gets a
        500 and is counted as a miss. --record-to keeps what it received as
        record does (to compare two clients' bytes). On SIGTERM/SIGINT it
        prints a JSON line of counts (requests, misses) to standard output.
Both write one line "ready" to standard output once they listen. Requests are
read by Content-Length (the collector never sends chunked bodies); answers by
Content-Length or chunked encoding, and none for HEAD, 1xx, 204 and 304.
"""
import argparse
import asyncio
import hashlib
import json
import os
import signal
import sys
import time


async def read_head(reader):
    try:
        return await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if e.partial:
            raise
        return None


def header_value(head, name):
    name = name.lower().encode()
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name:
            return v.strip()
    return None


async def read_request(reader):
    head = await read_head(reader)
    if head is None:
        return None
    length = int(header_value(head, "Content-Length") or b"0")
    body = await reader.readexactly(length) if length else b""
    return head, body


async def read_answer(reader, method):
    head = await read_head(reader)
    status = int(head.split(b" ", 2)[1])
    if method == b"HEAD" or status in (204, 304) or 100 <= status < 200:
        return head + b"", status
    length = header_value(head, "Content-Length")
    if length is not None:
        return head + await reader.readexactly(int(length)), status
    if (header_value(head, "Transfer-Encoding") or b"").lower() == b"chunked":
        out = bytearray(head)
        while True:
            line = await reader.readuntil(b"\r\n")
            out += line
            n = int(line.split(b";")[0], 16)
            if n == 0:
                out += await reader.readuntil(b"\r\n")  # no trailers from aiohttp
                return bytes(out), status
            out += await reader.readexactly(n + 2)
    return head, status


class Recording:
    def __init__(self):
        self.requests = bytearray()
        self.answers = bytearray()
        self.index = []

    def add(self, conn, head, body, answer, t0, t1):
        self.index.append({"conn": conn, "start": t0, "end": t1,
                           "method": head.split(b" ", 1)[0].decode(),
                           "req": [len(self.requests), len(head), len(body)],
                           "ans": [len(self.answers), len(answer)]})
        self.requests += head + body
        self.answers += answer

    def write(self, out):
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "requests.bin"), "wb") as f:
            f.write(self.requests)
        with open(os.path.join(out, "answers.bin"), "wb") as f:
            f.write(self.answers)
        with open(os.path.join(out, "index.json"), "w") as f:
            json.dump(self.index, f)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("record", "serve"))
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--upstream-port", type=int)
    ap.add_argument("--out")
    ap.add_argument("--recording")
    ap.add_argument("--record-to")
    args = ap.parse_args()
    rec = Recording()
    conns = [0]
    counts = {"requests": 0, "misses": 0}
    answers = {}
    epoch = time.monotonic()

    if args.mode == "serve":
        with open(os.path.join(args.recording, "index.json")) as f:
            index = json.load(f)
        with open(os.path.join(args.recording, "requests.bin"), "rb") as f:
            reqs = f.read()
        with open(os.path.join(args.recording, "answers.bin"), "rb") as f:
            ans = f.read()
        for r in index:
            o, h, b = r["req"]
            key = hashlib.sha256(reqs[o:o + h + b]).digest()
            a, n = r["ans"]
            answers.setdefault(key, []).append(ans[a:a + n])
        del reqs

    async def proxy(reader, writer):
        conns[0] += 1
        conn = conns[0]
        up_r, up_w = await asyncio.open_connection("127.0.0.1", args.upstream_port)
        old = b"127.0.0.1:%d" % args.upstream_port
        new = b"127.0.0.1:%d" % args.port
        try:
            while True:
                req = await read_request(reader)
                if req is None:
                    break
                head, body = req
                t0 = time.monotonic() - epoch
                up_w.write(head + body)
                await up_w.drain()
                answer, _ = await read_answer(up_r, head.split(b" ", 1)[0])
                answer = answer.replace(old, new)
                writer.write(answer)
                await writer.drain()
                rec.add(conn, head, body, answer, t0, time.monotonic() - epoch)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            up_w.close()
            writer.close()

    async def serve(reader, writer):
        conns[0] += 1
        conn = conns[0]
        try:
            while True:
                req = await read_request(reader)
                if req is None:
                    break
                head, body = req
                counts["requests"] += 1
                key = hashlib.sha256(head + body).digest()
                queue = answers.get(key)
                if queue:
                    # The same request more than once: its answers in the recorded order, the last kept.
                    answer = queue.pop(0) if len(queue) > 1 else queue[0]
                else:
                    counts["misses"] += 1
                    answer = b"HTTP/1.1 500 Not Recorded\r\nContent-Length: 0\r\n\r\n"
                writer.write(answer)
                if args.record_to:
                    rec.add(conn, head, body, answer, 0, 0)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(proxy if args.mode == "record" else serve, "127.0.0.1", args.port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    print("ready", flush=True)
    await stop.wait()
    server.close()
    if args.mode == "record":
        rec.write(args.out)
    else:
        if args.record_to:
            rec.write(args.record_to)
        print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
