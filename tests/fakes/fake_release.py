#!/usr/bin/python3
"""Fake release server for tests: an HTTPS server on 127.0.0.1 that serves the files of --root
(the catalogue, archives, checksums and signatures a test built) for any host name, records
every request, and misbehaves on the paths named in --faults.

Each request is appended to --log as one JSON line with "method", "path", "host" and "headers"
before the answer. The chosen port is printed as "PORT <n>" on standard output.

--faults is a JSON file read at each request: an object from a path to one fault:
  {"mode": "status", "status": 404}            answer that status with a short body
  {"mode": "redirect", "location": URL, "status": 302}
  {"mode": "drip", "chunk": N, "interval": S}  send the body N bytes at a time, S seconds apart
  {"mode": "close", "after": N}                declare the whole length, send N bytes, close
  {"mode": "nolength"}                         send the body without Content-Length, then close
  {"mode": "length", "length": N}              declare N as the length, send the body
  {"mode": "stall"}                            read the request and never answer
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

from fake_support import exit_with_parent
from fake_tls import TlsLoopbackServer

HOLD_SECONDS = 120


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--faults", required=True)
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()


def fault_for(path):
    try:
        with open(ARGS.faults, encoding="utf-8") as f:
            return json.load(f).get(path)
    except (OSError, ValueError):
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def record(self, path):
        entry = {"method": self.command, "path": path,
                 "host": self.headers.get("Host", ""),
                 "headers": [[k, v] for k, v in self.headers.items()]}
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        path = self.path.partition("?")[0]
        self.record(path)
        fault = fault_for(path) or {}
        mode = fault.get("mode")
        if mode == "stall":
            time.sleep(HOLD_SECONDS)
            self.close_connection = True
            return
        if mode == "status":
            body = b"fault\n"
            self.answer(fault["status"], body, len(body))
            self.wfile.write(body)
            return
        if mode == "redirect":
            self.answer(fault.get("status", 302), b"", 0, [("Location", fault["location"])])
            return
        file_path = os.path.join(ARGS.root, path.lstrip("/"))
        if not os.path.isfile(file_path):
            body = b"not found\n"
            self.answer(404, body, len(body))
            self.wfile.write(body)
            return
        with open(file_path, "rb") as f:
            body = f.read()
        if mode == "drip":
            self.answer(200, body, len(body))
            chunk, interval = fault.get("chunk", 1), fault.get("interval", 1.0)
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
                time.sleep(interval)
            return
        if mode == "close":
            self.answer(200, body, len(body))
            self.wfile.write(body[:fault.get("after", 0)])
            self.wfile.flush()
            return
        if mode == "nolength":
            self.answer(200, body, None)
            self.wfile.write(body)
            return
        if mode == "length":
            self.answer(200, body, fault["length"])
            self.wfile.write(body)
            return
        self.answer(200, body, len(body))
        self.wfile.write(body)


def main():
    exit_with_parent()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server = TlsLoopbackServer(Handler, context, HOLD_SECONDS)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
