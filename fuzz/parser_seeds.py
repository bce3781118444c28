#!/usr/bin/python3
"""Writes seed inputs for fuzz/parser_fuzz.cpp: frames of the parsed families (valid, with a bad
check value, with junk around them), each behind a chunk-length header byte."""
import os
import struct
import sys

import crcmod.predefined

crc16 = crcmod.predefined.mkCrcFun("modbus")
mpeg = crcmod.predefined.mkCrcFun("crc-32-mpeg")


def crc32_words(data: bytes) -> int:
    data = data + bytes(-len(data) % 4)
    return mpeg(b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4)))


def kit(src: int, dst: int, payload: bytes, family: int = 12) -> bytes:
    f = b"QXVT" + bytes([2, family]) + struct.pack("<H", len(payload)) + bytes([src, dst, 0]) + payload
    return f + struct.pack("<H", crc16(f))


def v1(family: int, payload: bytes) -> bytes:
    f = b"QXVT" + bytes([1, family]) + struct.pack("<H", len(payload)) + payload
    return f + struct.pack("<H", crc16(f))


def v2_long(family: int, payload: bytes) -> bytes:
    f = b"QXVT" + bytes([2, family, 1]) + struct.pack("<H", len(payload)) + bytes([1, 2, 0]) + payload
    return f + struct.pack("<H", crc16(f))


def hand(dst: int, src: int, payload: bytes) -> bytes:
    f = b"ZmVL" + bytes([dst, src]) + struct.pack(">H", len(payload)) + payload
    f += bytes(-len(f) % 4)
    return f + struct.pack(">I", crc32_words(f))


payloads = [b"", b"\x08\x05\x28\x03", b"\x0a\x02\x08\x01", b"\x12\x04\x08\x01\x10\x02", b"\x08\x80\x80", b"\x00"]
frames = []
for p in payloads:
    frames += [kit(2, 1, p), kit(3, 1, p), kit(1, 2, p), kit(1, 3, p), kit(1, 1, p), hand(3, 2, p), hand(2, 3, p),
               hand(1, 2, p), hand(3, 20, p), v1(1, p), v2_long(2, p)]

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = []
for i, f in enumerate(frames):
    bad = bytearray(f)
    bad[-1] ^= 0xFF
    seeds += [b"\x00" + f, b"\x03\x05\x01\x09" + b"junk" + f + frames[(i + 1) % len(frames)], b"\x00" + bytes(bad) + f]
for i, s in enumerate(seeds):
    with open(os.path.join(out, f"seed-{i:03d}"), "wb") as fh:
        fh.write(s)
