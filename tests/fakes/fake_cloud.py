#!/usr/bin/python3
"""Fake cloud service for tests: an HTTPS server on 127.0.0.1 that speaks the driver's signed
cloud protocol under a signed host name of its own (such as cloud.test, which the client
reaches through its resolve hook).

It makes a new Ed25519 key pair at every start and writes the public key (standard Base64 of
the 32 raw bytes) to --key-out before it prints "PORT <n>" on standard output.

Every request is checked as the real service would check it: the request signature over the
canonical text (the enrollment's key from its body, the other requests' key from the devices it
enrolled or the control file names), the request timestamp against its own clock, and replays
of a request UUID. Every answer carries the response signature headers, except where a fault
says otherwise.

Each request is appended to --log as one JSON line with "method", "path", "headers" (a list of
[name, value]), "body" (hexadecimal), "signature" ("valid", "invalid" or "missing") and "fault"
(the kind that answered it, or null), written before the answer.

The control file (--control, JSON, read again at every request) holds:
  codes          enrollment codes accepted (default ["ENROLL-OK"])
  enrollUuid     the UUID an enrollment gets (default: a random one)
  devices        {uuid: public key Base64} known besides those enrolled
  clockOffset    seconds the service's clock runs ahead of the computer's (default 0)
  heartbeat      keys that replace those of the heartbeat answer
  anafState      the answer of /anaf/state
  commands       the commands of /commands/claim, handed out at every claim
  commandQueue   commands handed out once each (see below); "attemptUuid" and "attemptNumber"
                 may be left out (a fresh attempt, number 1), "contentVersion" defaults to 1;
                 "handOutAfter" (seconds since the fake started) holds an entry back till then
  redeliverAfter seconds after which a queued command handed out without a confirmed result is
                 handed out again with a new attemptUuid and the next attemptNumber
  claimLimit     at most this many queued commands per claim (default 5)
  faults         a list of faults; each {"kind", "path" (endpoint, optional), "times" (default
                 1, -1 for ever), "every" (default 1: only every n-th request it matches),
                 ...}. A fault's uses count from the last change of the file.
                 "path" may hold "*" wildcards ("/commands/*/status").
A queued command counts as answered once a result request for its UUID was answered 200; the
queue keeps its state across changes of the control file, so a test adds commands (or a
redelivery: the same "uuid" with a new "attemptUuid") by appending to the list.
Fault kinds:
  unsigned           the answer without the signature headers
  wrong_key_id       the key id "cloud-response-v0"
  other_request      the signature covers another request UUID
  foreign_key        signed with a key of another service
  timestamp          the signed timestamp is "shift" seconds off the Date header
  oversize           a signed body of "size" bytes (default 2097153)
  gzip               the answer gzip-compressed (signed over its plain bytes); "size" pads the
                     plain body to that many bytes
  slow               the answer after "seconds"
  too_many_requests  429 without signature
  error              a signed error answer: "status", "code", "message", "acknowledgement"
  answer             a signed answer with "status" (default 200) and "body" (JSON, or the
                     text "bodyText")
  drop               the connection closed without an answer
"""
import argparse
import base64
import email.utils
import fnmatch
import gzip
import hashlib
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import uuid as uuidlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

from fake_support import exit_with_parent

KEY_ID = "cloud-response-v1"
PREFIX = "/driver_api/v1"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--key-out", required=True)
    p.add_argument("--host", default="cloud.test")
    return p.parse_args()


ARGS = parse_args()
SIGNING_KEY = Ed25519PrivateKey.generate()
FOREIGN_KEY = Ed25519PrivateKey.generate()
LOCK = threading.Lock()
STARTED = time.monotonic()
STATE = {"control_text": None, "used": {}, "matched": {}, "devices": {}, "seen": set(),
         "handed": {}, "answered": set()}


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def load_control():
    try:
        with open(ARGS.control, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = "{}"
    with LOCK:
        if text != STATE["control_text"]:
            STATE["control_text"] = text
            STATE["used"] = {}
            STATE["matched"] = {}
    return json.loads(text or "{}")


def take_fault(control, endpoint):
    with LOCK:
        for i, fault in enumerate(control.get("faults", [])):
            if fault.get("path") is not None and \
                    not fnmatch.fnmatchcase(endpoint, fault["path"]):
                continue
            times = fault.get("times", 1)
            used = STATE["used"].get(i, 0)
            if times >= 0 and used >= times:
                continue
            matched = STATE["matched"].get(i, 0) + 1
            STATE["matched"][i] = matched
            if matched % max(1, int(fault.get("every", 1))) != 0:
                continue
            STATE["used"][i] = used + 1
            return fault
    return None


def server_now(control):
    return int(time.time()) + int(control.get("clockOffset", 0))


def device_key(control, device):
    with LOCK:
        known = STATE["devices"].get(device)
    if known:
        return known
    text = control.get("devices", {}).get(device)
    return base64.b64decode(text) if text else None


def request_base(handler, body):
    h = handler.headers
    fields = ["morvane-cloud-v1", handler.command, ARGS.host.lower(), handler.path,
              h.get("X-Morvane-Device-UUID", ""), h.get("X-Morvane-Device-Serial", ""),
              h.get("X-Morvane-Request-UUID", ""), h.get("X-Morvane-Timestamp", ""),
              sha256_hex(body)]
    return "\n".join(fields).encode("utf-8")


def check_signature(handler, body, endpoint, control):
    signature = handler.headers.get("X-Morvane-Signature")
    if not signature:
        return "missing"
    if endpoint == "/enrollments":
        try:
            public = base64.b64decode(json.loads(body).get("publicKey") or "")
        except (ValueError, AttributeError):
            return "invalid"
    else:
        public = device_key(control, handler.headers.get("X-Morvane-Device-UUID", ""))
    if not public or len(public) != 32:
        return "invalid"
    try:
        Ed25519PublicKey.from_public_bytes(public).verify(base64.b64decode(signature),
                                                          request_base(handler, body))
        return "valid"
    except Exception:  # noqa: BLE001 - any failure is a bad signature
        return "invalid"


def heartbeat_answer(control, now):
    answer = {
        "heartbeatSynIntervalInseconds": 30,
        "pollingIntervalInSeconds": 30,
        "fiscalMemoryIntervalInSeconds": 300,
        "enrollmentTimestamp": "2026-01-01T00:00:00Z",
        "enrollmentDeviceTimestamp": "2026-01-01T00:00:00",
        "lastSyncTimestamp": "",
        "lastSyncCursor": {"documentNumber": 0},
        "serverTimestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
        "status": "active",
    }
    answer.update(control.get("heartbeat", {}))
    return answer


def queued_claim(control):
    """The queued commands due now: each entry once, and again with a new attempt when
    redeliverAfter passed without an answered result."""
    out = []
    limit = int(control.get("claimLimit", 5))
    redeliver = control.get("redeliverAfter")
    now = time.monotonic()
    with LOCK:
        for entry in control.get("commandQueue", []):
            if len(out) >= limit:
                break
            if time.monotonic() - STARTED < float(entry.get("handOutAfter", 0)):
                continue
            key = json.dumps(entry, sort_keys=True)
            handed = STATE["handed"].get(key)
            if handed is None:
                handed = {"attempt": entry.get("attemptUuid") or str(uuidlib.uuid4()),
                          "number": int(entry.get("attemptNumber", 1))}
            elif redeliver is not None and entry["uuid"] not in STATE["answered"] and \
                    now - handed["at"] >= float(redeliver):
                handed = {"attempt": str(uuidlib.uuid4()), "number": handed["number"] + 1}
            else:
                continue
            handed["at"] = now
            STATE["handed"][key] = handed
            command = {"contentVersion": 1}
            command.update({k: v for k, v in entry.items()
                            if k not in ("attemptUuid", "attemptNumber", "handOutAfter")})
            command["attemptUuid"] = handed["attempt"]
            command["attemptNumber"] = handed["number"]
            out.append(command)
    return out


def endpoint_answer(endpoint, body, control, now):
    """The status and JSON answer of a request whose signature verified."""
    request = json.loads(body or b"{}")
    if endpoint == "/enrollments":
        if request.get("code") not in control.get("codes", ["ENROLL-OK"]):
            return 400, {"code": "invalid_enrollment_code", "message": ""}
        device = control.get("enrollUuid") or str(uuidlib.uuid4())
        with LOCK:
            STATE["devices"][device] = base64.b64decode(request["publicKey"])
        return 201, {"deviceUuid": device}
    if endpoint == "/heartbeat":
        return 200, heartbeat_answer(control, now)
    if endpoint == "/commands/claim":
        return 200, {"commands": control.get("commands", []) + queued_claim(control)}
    if endpoint.startswith("/commands/") and endpoint.endswith("/status"):
        with LOCK:
            STATE["answered"].add(endpoint[len("/commands/"):-len("/status")])
        return 200, {}
    if endpoint == "/sales/batches":
        receipts = request.get("receipts") or []
        last = receipts[-1]["documentNumber"] if receipts else \
            request.get("previousCursor", {}).get("documentNumber", 0)
        return 200, {"batchUuid": request.get("batchUuid", ""), "receivedCount": len(receipts),
                     "insertedCount": len(receipts), "duplicateCount": 0,
                     "lastSyncCursor": {"documentNumber": last},
                     "lastSyncTimestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                        time.gmtime(now))}
    if endpoint == "/anaf/state":
        return 200, control.get("anafState", {"enabled": False, "startMonth": "", "tasks": []})
    if endpoint == "/anaf/files":
        return 200, {"status": "stored"}
    return 404, {"code": "not_found", "message": "no such endpoint"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    # The Date header of every answer tells the service's own clock.
    clock_offset = 0

    def date_time_string(self, timestamp=None):
        return email.utils.formatdate(time.time() + self.clock_offset, usegmt=True)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        control = load_control()
        self.clock_offset = int(control.get("clockOffset", 0))
        endpoint = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else self.path
        signature = check_signature(self, body, endpoint, control)
        fault = take_fault(control, endpoint)
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex(),
                  "signature": signature, "fault": fault["kind"] if fault else None}
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        self.answer(body, endpoint, control, signature, fault)

    def do_GET(self):
        self.send_signed(405, json.dumps({"code": "method_not_allowed", "message": ""}).encode(),
                         load_control())

    def answer(self, body, endpoint, control, signature, fault):
        now = server_now(control)
        kind = fault["kind"] if fault else None
        if kind == "drop":
            self.close_connection = True
            self.connection.close()
            return
        if kind == "slow":
            time.sleep(float(fault.get("seconds", 5)))
        if kind == "too_many_requests":
            self.send_plain(429, b'{"code":"rate_limited","message":""}')
            return
        if kind == "error":
            answer = {"code": fault.get("code", ""), "message": fault.get("message", "")}
            if "acknowledgement" in fault:
                answer["acknowledgement"] = fault["acknowledgement"]
            self.send_signed(int(fault.get("status", 400)), json.dumps(answer).encode(), control,
                             fault)
            return
        if kind == "answer":
            text = fault["bodyText"].encode() if "bodyText" in fault else \
                json.dumps(fault.get("body", {})).encode()
            self.send_signed(int(fault.get("status", 200)), text, control, fault)
            return
        status, answer = self.checked_answer(body, endpoint, control, signature, now)
        self.send_signed(status, json.dumps(answer).encode(), control, fault)

    def checked_answer(self, body, endpoint, control, signature, now):
        if signature != "valid":
            return 401, {"code": "invalid_signature", "message": ""}
        try:
            stamp = int(self.headers.get("X-Morvane-Timestamp", ""))
        except ValueError:
            stamp = 0
        if abs(stamp - now) > 300:
            return 400, {"code": "clock_skew", "message": ""}
        request_uuid = self.headers.get("X-Morvane-Request-UUID", "")
        with LOCK:
            replayed = request_uuid in STATE["seen"]
            STATE["seen"].add(request_uuid)
        if replayed:
            return 409, {"code": "request_replayed", "message": ""}
        return endpoint_answer(endpoint, body, control, now)

    def send_plain(self, status, data, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def send_signed(self, status, data, control, fault=None):
        kind = fault["kind"] if fault else None
        now = server_now(control)
        if kind == "oversize":
            data = b" " * int(fault.get("size", 2097153))
        if kind == "gzip" and "size" in fault:
            data = data + b" " * max(0, int(fault["size"]) - len(data))
        stamp = now + int(fault.get("shift", 0)) if kind == "timestamp" else now
        request_uuid = self.headers.get("X-Morvane-Request-UUID", "")
        if kind == "other_request":
            request_uuid = str(uuidlib.uuid4())
        base = "\n".join(["morvane-cloud-response-v1", str(status), ARGS.host.lower(), self.path,
                          request_uuid, KEY_ID, str(stamp), sha256_hex(data)]).encode("utf-8")
        key = FOREIGN_KEY if kind == "foreign_key" else SIGNING_KEY
        headers = []
        if kind != "unsigned":
            headers += [("X-Morvane-Response-Key-Id",
                         "cloud-response-v0" if kind == "wrong_key_id" else KEY_ID),
                        ("X-Morvane-Response-Timestamp", str(stamp)),
                        ("X-Morvane-Response-Signature",
                         base64.b64encode(key.sign(base)).decode())]
        if kind == "gzip":
            data = gzip.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        self.send_plain(status, data, headers)


def main():
    exit_with_parent()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(ARGS.key_out, "w", encoding="utf-8") as f:
        f.write(base64.b64encode(raw_public(SIGNING_KEY)).decode())
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
