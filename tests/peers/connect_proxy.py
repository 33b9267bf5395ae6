#!/usr/bin/python3
"""A small HTTP CONNECT proxy on loopback for the proxy tests.

Every CONNECT is tunnelled to 127.0.0.1 at the port asked for, whatever host
it names (so a test server on loopback can stand for a firm's host name), and
reported on standard output as "CONNECT host:port" before the tunnel opens.
Anything other than CONNECT is answered 405. Prints "READY <port>" once
listening; runs until it is killed.
"""
import socket
import threading


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, lock):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                client.close()
                return
            head += data
            if len(head) > 65536:
                client.close()
                return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            client.close()
            return
        target = parts[1]
        port = int(target.rsplit(":", 1)[1])
        with lock:
            print("CONNECT " + target, flush=True)
        upstream = socket.create_connection(("127.0.0.1", port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
    except (OSError, ValueError):
        client.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    lock = threading.Lock()

    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, lock), daemon=True).start()


if __name__ == "__main__":
    main()
