#!/usr/bin/python3
"""Fake e-mail relay for tests: an HTTPS server on 127.0.0.1 that records every request and
answers as told on its command line.

Each request is appended to --log as one JSON line with "method", "path", "query" (the raw
query text), "headers" (a list of [name, value]) and "body" (hexadecimal), written once the body has
been read and before the answer. The chosen port is printed as "PORT <n>" on standard output.

Modes:
  answer           answer --status with --body (and each --header) after --delay seconds
  stall            read the request, then never answer (keeps the connection open)
  close            read the request, then close the connection without an answer
  stall-handshake  accept TCP connections but never begin TLS
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time

from fake_support import exit_with_parent
from fake_tls import TlsLoopbackServer

HOLD_SECONDS = 120  # a stalled connection is held at most this long


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--mode", default="answer",
                   choices=["answer", "stall", "close", "stall-handshake"])
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--body", default="")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--header", action="append", default=[],
                   help="NAME:VALUE added to the answer")
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return data
            data += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length", "0") or "0")
    return handler.rfile.read(length) if length > 0 else b""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def handle_any(self):
        body = read_body(self)
        path, _, query = self.path.partition("?")
        record = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.hex(),
        }
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        if ARGS.mode == "stall":
            time.sleep(HOLD_SECONDS)
            self.close_connection = True
            return
        if ARGS.mode == "close":
            self.close_connection = True
            return
        if ARGS.delay > 0:
            time.sleep(ARGS.delay)
        payload = ARGS.body.encode("utf-8")
        self.send_response(ARGS.status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        for h in ARGS.header:
            name, _, value = h.partition(":")
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


def hold_forever():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    held = []
    deadline = time.monotonic() + HOLD_SECONDS
    listener.settimeout(1)
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
            held.append(conn)
        except socket.timeout:
            pass


def main():
    exit_with_parent()
    if ARGS.mode == "stall-handshake":
        hold_forever()
        return
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server = TlsLoopbackServer(Handler, context, HOLD_SECONDS)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
