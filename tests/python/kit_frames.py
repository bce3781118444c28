"""Frames of the kit and the hand, framed by hand around payloads that python3-protobuf encodes:
an implementation of the wire format that shares no code with the SDK."""
import os
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMAS = os.path.join(ROOT, "src", "generated", "schemas")
from import_support import import_from
from sim_hand import crc16  # the simulated hand's own, written apart from the SDK's

APP, DONGLE, SENSOR = 1, 2, 3
HAND_MAIN, HAND_MOTOR, HAND_APP = 1, 2, 3


def load_pb2():
    """(tutel_proto_pb2, orvik_proto_pb2), made by protoc from the schemas the SDK is built from."""
    out = tempfile.mkdtemp(prefix="vexa_pb2_")
    subprocess.run(["protoc", "-I" + SCHEMAS, "--python_out=" + out,
                    "tutel_proto.proto", "orvik_proto.proto", "vexa_options.proto"],
                   cwd=SCHEMAS, check=True, capture_output=True)
    tutel_pb2, orvik_pb2 = import_from(out, "tutel_proto_pb2", "orvik_proto_pb2")
    return tutel_pb2, orvik_pb2


def crc32_words(data):
    """Polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR, over little-endian
    32-bit words."""
    crc = 0xFFFFFFFF
    for (word,) in struct.iter_unpack("<I", data):
        crc ^= word
        for _ in range(32):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def kit_frame(payload, source, destination):
    """A version-2 kit frame: "QXVT", version 2, type 12, length LE, source, destination, 0,
    payload, CRC-16/MODBUS LE."""
    body = b"QXVT" + bytes([2, 12]) + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16(body))


def hand_frame(payload, source, destination):
    """A hand frame: "ZmVL", destination, source, length BE, payload padded to words, CRC BE."""
    body = b"ZmVL" + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    body += bytes((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))
