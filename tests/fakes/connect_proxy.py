#!/usr/bin/python3
"""Loopback HTTP proxy for tests: serves CONNECT tunnels to 127.0.0.1 only and records each
target as one JSON line {"method": ..., "target": ...} in --log. The chosen port is printed as
"PORT <n>" on standard output. Any other request, or a target off loopback, gets 403.
"""
import argparse
import json
import select
import socket
import socketserver
import sys
import threading

from fake_support import exit_with_parent

IDLE_SECONDS = 60  # a tunnel with no traffic for this long is closed


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()


def record(method, target):
    with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"method": method, "target": target}) + "\n")


def pipe(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], IDLE_SECONDS)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(8192).decode("latin-1").strip()
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split()
        method = parts[0] if parts else ""
        target = parts[1] if len(parts) > 1 else ""
        record(method, target)
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host != "127.0.0.1" or not port.isdigit():
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            pipe(self.connection, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    exit_with_parent()
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
