"""The parser's check values against python3-crcmod: a frame whose stored check value is wrong makes
the parser log the value it calculated, which must be crcmod's, and the frame with crcmod's value
is accepted."""
import logging
import random
import struct

import crcmod.predefined
import pytest

import vexa_device_sdk as sdk
from sim_dfu_hand import crc32_words  # crcmod's CRC-32/MPEG-2 over the words, each reversed

PARSER = "vexa_device_sdk.proto.msg_parser"
crc16 = crcmod.predefined.mkCrcFun("modbus")


def kit_body(payload):
    return b"QXVT\x02\x0c" + struct.pack("<H", len(payload)) + b"\x02\x01\x00" + payload


def hand_body(payload):
    body = b"ZmVL\x03\x02" + struct.pack(">H", len(payload)) + payload
    return body + bytes((4 - len(body) % 4) % 4)


def parser_records(caplog, msg_type, frame):
    caplog.clear()
    sdk.MessageParser("crc", msg_type).receive_data(frame)
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == PARSER]


@pytest.mark.parametrize("msg_type", [sdk.MsgType.Tutel, sdk.MsgType.Orvik])
def test_calculated_check_values_are_crcmods(caplog, msg_type):
    # The records looked for are Errors, which pass at any level; the levels are left alone, as
    # the module's logging bridge remembers the first level it sees for a target.
    rng = random.Random(6101)
    for length in [0, 1, 2, 3, 4, 5, 9, 63, 64, 255] + [rng.randrange(1, 2000) for _ in range(20)]:
        # Bytes that hold no prefix byte, so the frame's own prefix is the only one.
        payload = bytes(rng.choice(b"\x00\x01\x08\x10\x7f\x80\xaa\xff") for _ in range(length))
        if msg_type == sdk.MsgType.Tutel:
            body = kit_body(payload)
            good = struct.pack("<H", crc16(body))
            wrong = struct.pack("<H", crc16(body) ^ 0x0101)
            text = "CRC16 verification failed, expected: %04X, calculated: %04X, expected_length: %d, buffer: [%s]" % (
                crc16(body) ^ 0x0101, crc16(body), len(body) + 2, ", ".join("%02x" % b for b in body + wrong))
        else:
            body = hand_body(payload)
            good = struct.pack(">I", crc32_words(body))
            wrong = struct.pack(">I", crc32_words(body) ^ 0x01010101)
            text = "CRC32 verification failed, expected: %08X, calculated: %08X" % (
                crc32_words(body) ^ 0x01010101, crc32_words(body))
        records = parser_records(caplog, msg_type, body + wrong)
        assert (logging.ERROR, text) in records, length
        assert (logging.ERROR, "CRC verification failed") in records
        accepted = parser_records(caplog, msg_type, body + good)
        assert not [r for r in accepted if r[1].startswith("CRC")], length


def test_crcmod_matches_the_catalogue():
    # Guards the reference itself: the catalogued check values of both CRCs.
    assert crc16(b"123456789") == 0x4B37
    assert crc32_words(b"123456789") == 0xAFF19057
    assert crc32_words(b"abc") == 0xE1208697
