#!/usr/bin/python3
"""Builds what a release server publishes, for tests, independently of the driver's code:
ZIP archives written field by field (so a test can give an entry any host system, mode,
name, size or ZIP64 marker), SHA-256 checksum files, and minisign key pairs and signatures
(Ed25519 over the BLAKE2b-512 digest of the file, with the global signature over the
signature and the trusted comment).

  keygen --secret FILE [--public-file F]  writes a new key; prints the public key line (and
                                       writes the minisign public key file)
  zip --spec SPEC.json --out FILE      SPEC: {"entries": [...], "zip64_archive": false}
  sign --secret FILE --file F --out SIG [--legacy] [--trusted TEXT]
  sha256 --file F --out OUT

An entry: "name" (or "name_hex"), "data" (text) or "file" (path), "host" (3 Unix, 0 FAT, ...),
"mode" (Unix mode with its type bits, default 0o100644), "external" (raw external attributes),
"method" ("deflate" or "store"), "mtime" (Unix seconds, as an extended-timestamp field),
"size" and "crc" (recorded in place of the real ones), "zip64" (mark the entry as ZIP64).
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def dos_time(mtime):
    import time
    t = time.gmtime(mtime)
    return ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
            ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)


def build_zip(spec):
    out = bytearray()
    central = bytearray()
    entries = spec["entries"]
    for e in entries:
        name = bytes.fromhex(e["name_hex"]) if "name_hex" in e else e["name"].encode("utf-8")
        if "file" in e:
            with open(e["file"], "rb") as f:
                data = f.read()
        else:
            data = e.get("data", "").encode("utf-8")
        method = 0 if e.get("method", "deflate") == "store" else 8
        if method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            comp = c.compress(data) + c.flush()
        else:
            comp = data
        crc = e.get("crc", zlib.crc32(data) & 0xFFFFFFFF)
        size = e.get("size", len(data))
        mtime = e.get("mtime", 1767323046)  # 2026-01-02 03:04:06 UTC
        t, d = dos_time(mtime)
        extra = struct.pack("<HHBI", 0x5455, 5, 1, mtime)
        csize_field, usize_field, offset = len(comp), size, len(out)
        if e.get("zip64"):
            extra += struct.pack("<HHQQ", 0x0001, 16, size, len(comp))
            csize_field = usize_field = 0xFFFFFFFF
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x800, method, t, d, crc,
                           csize_field, usize_field, len(name), len(extra)) + name + extra
        out += comp
        made_by = (e.get("host", 3) << 8) | 20
        external = e.get("external", e.get("mode", 0o100644) << 16)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, 0x800, method,
                               t, d, crc, csize_field, usize_field, len(name), len(extra),
                               0, 0, 0, external, offset) + name + extra
    cd_offset = len(out)
    out += central
    n = len(entries)
    if spec.get("zip64_archive"):
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central),
                           cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_offset, 0)
    return bytes(out)


def load_secret(path):
    with open(path, encoding="utf-8") as f:
        s = json.load(f)
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(s["seed"])), bytes.fromhex(s["id"])


def cmd_keygen(a):
    seed, key_id = os.urandom(32), os.urandom(8)
    with open(a.secret, "w", encoding="utf-8") as f:
        json.dump({"seed": seed.hex(), "id": key_id.hex()}, f)
    sk = Ed25519PrivateKey.from_private_bytes(seed)
    pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    line = base64.b64encode(b"Ed" + key_id + pk).decode()
    if a.public_file:
        with open(a.public_file, "w", encoding="utf-8") as f:
            f.write("untrusted comment: minisign public key %s\n%s\n"
                    % (key_id[::-1].hex().upper(), line))
    print(line)


def cmd_zip(a):
    with open(a.spec, encoding="utf-8") as f:
        spec = json.load(f)
    with open(a.out, "wb") as f:
        f.write(build_zip(spec))


def cmd_sign(a):
    sk, key_id = load_secret(a.secret)
    with open(a.file, "rb") as f:
        data = f.read()
    if a.legacy:
        alg, sig = b"Ed", sk.sign(data)
    else:
        alg, sig = b"ED", sk.sign(hashlib.blake2b(data, digest_size=64).digest())
    trusted = a.trusted.encode()
    glob = sk.sign(sig + trusted)
    with open(a.out, "w", encoding="utf-8") as f:
        f.write("untrusted comment: signature from minisign secret key\n")
        f.write(base64.b64encode(alg + key_id + sig).decode() + "\n")
        f.write("trusted comment: " + a.trusted + "\n")
        f.write(base64.b64encode(glob).decode() + "\n")


def cmd_sha256(a):
    with open(a.file, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(digest + "\n")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("keygen")
    k.add_argument("--secret", required=True)
    k.add_argument("--public-file")
    z = sub.add_parser("zip")
    z.add_argument("--spec", required=True)
    z.add_argument("--out", required=True)
    s = sub.add_parser("sign")
    s.add_argument("--secret", required=True)
    s.add_argument("--file", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--legacy", action="store_true")
    s.add_argument("--trusted", default="timestamp:1767323046\tfile:morvane.zip")
    h = sub.add_parser("sha256")
    h.add_argument("--file", required=True)
    h.add_argument("--out", required=True)
    a = p.parse_args()
    {"keygen": cmd_keygen, "zip": cmd_zip, "sign": cmd_sign, "sha256": cmd_sha256}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
