"""Frames of the kit and the hand, framed by hand around payloads that python3-protobuf encodes:
an implementation of the wire format that shares no code with the SDK."""
import struct

# Kit frames are the simulated kit's, its CRC-16 the simulated hand's, and the hand frames' CRC-32
# the simulated upgrading hand's: written apart from the SDK.
from sim_dfu_hand import crc32_words
from sim_kit import APP, DONGLE, SENSOR, kit_frame, load_pb2  # noqa: E402,F401

HAND_MAIN, HAND_MOTOR, HAND_APP = 1, 2, 3


def hand_frame(payload, source, destination):
    """A hand frame: "ZmVL", destination, source, length BE, payload padded to words, CRC BE."""
    body = b"ZmVL" + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    body += bytes((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


def dongle_app(tutel_pb2, msg_id):
    """A Dongle2App frame carrying `msg_id`, as the kit's dongle sends it."""
    return kit_frame(tutel_pb2.DongleApp(msg_id=msg_id).SerializeToString(), DONGLE, APP)


def dongle_app_json(msg_id):
    """What the message callback receives for dongle_app(msg_id)."""
    return '{"Dongle2App":{"msgId":%d}}' % msg_id
