#!/usr/bin/python3
"""Writes an ICNS icon from PNG images: the header ("icns" and the file's length) and one element
per image, its four-letter type, its length (both lengths big-endian and counting their own
eight bytes) and the PNG file itself, which macOS reads for these types.

  make_icns.py OUT TYPE=PNG...      e.g. icp5=32x32.png ic07=128x128.png ic13=128x128@2x.png
"""
import os
import struct
import sys

out, images = sys.argv[1], sys.argv[2:]
body = b""
for image in images:
    kind, path = image.split("=", 1)
    with open(path, "rb") as f:
        png = f.read()
    body += kind.encode("ascii") + struct.pack(">I", 8 + len(png)) + png
os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
with open(out + ".tmp", "wb") as f:
    f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
os.replace(out + ".tmp", out)
