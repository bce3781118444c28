#!/usr/bin/python3
"""A simulated hand that, once 1 is written to its register 900, answers a firmware upgrade.

Second generation ("v2"): 0xA5 command frames (Device Info, Start Upgrade, Transfer Data,
Transfer Done, Exit Upgrade). First generation ("v1"): protobuf messages in "ZmVL" frames (enter
OTA, firmware information, firmware data). Either way the hand assembles the image it is sent and
judges it by its CRC, as a real one does.

    with DfuSimHand(generation="v2") as hand:
        hand.delivery = "split"       # how replies travel: whole | split | bytes | noise | joined
        hand.answers = 5              # answer five upgrade requests, then fall silent
        hand.start_status = 1         # refuse Start Upgrade (v2)
        hand.verdicts = [11]          # answer the first whole transfer with this status, not the CRC's (v1)
        hand.hold.clear()             # keep upgrade answers back until hold.set()
        ...
        hand.image                    # what it received
        hand.upgrade_requests         # (command, fields) of every upgrade request, oldest first

The protobuf messages are encoded and decoded here by hand (a few varint and length-delimited
fields), apart from the SDK's generated code.
"""

from __future__ import annotations

import os
import struct
import threading
import time
from typing import Optional

import crcmod.predefined

from sim_hand import SimHand

__all__ = ["DfuSimHand", "crc32_words", "dfu_frame", "trailer_image", "varint"]

_mpeg = crcmod.predefined.mkCrcFun("crc-32-mpeg")

# Protobuf upgrade commands and statuses (the hand's numbers).
ENTER_OTA, SEND_FW_INFO, SEND_FW_DATA = 1, 2, 3
OK_ENTER_OTA_PREP, OK_OTA_STARTED, OK_FW_INFO, OK_FW_DATA_ACCEPTED, OK_FW_UPDATED = 1, 3, 4, 5, 6
ERR_FW_CRC_CHECK, FATAL_OTA_DISABLED = 11, 13


def crc32_words(data: bytes) -> int:
    """The hand's CRC: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR, over
    little-endian 32-bit words (a last part word zero-padded): CRC-32/MPEG-2 of each word reversed."""
    data = bytes(data) + bytes((4 - len(data) % 4) % 4)
    swapped = bytearray(len(data))
    swapped[0::4], swapped[1::4], swapped[2::4], swapped[3::4] = data[3::4], data[2::4], data[1::4], data[0::4]
    return _mpeg(bytes(swapped))


def dfu_frame(slave: int, command: int, data: bytes = b"") -> bytes:
    """0xA5, slave, 1 + data length, command, data, 8-bit sum."""
    body = bytes([0xA5, slave, 1 + len(data), command]) + bytes(data)
    return body + bytes([sum(body) & 0xFF])


def trailer_image(image: bytes, version: int = 0x0102, size: Optional[int] = None) -> bytes:
    """A first-generation firmware file: the image, then 20 bytes with the image size (0-3), the
    version (10-11) and the image's CRC (16-19), big-endian."""
    trailer = bytearray(b"\xee" * 20)
    trailer[0:4] = struct.pack(">I", len(image) if size is None else size)
    trailer[10:12] = struct.pack(">H", version)
    trailer[16:20] = struct.pack(">I", crc32_words(image))
    return bytes(image) + bytes(trailer)


# ---- protobuf by hand ----------------------------------------------------------------------------

def varint(value: int) -> bytes:
    """A protobuf varint."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _read_varint(data: bytes, i: int) -> tuple[int, int]:
    """The varint at `i` and the index after it."""
    value = shift = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def _fields(data: bytes) -> dict[int, object]:
    """Field number -> value (int for varints, bytes for length-delimited); the last one wins."""
    out: dict[int, object] = {}
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            out[number], i = _read_varint(data, i)
        elif wire == 2:
            length, i = _read_varint(data, i)
            out[number] = data[i:i + length]
            i += length
        else:
            raise ValueError(f"wire type {wire} not expected in an upgrade request")
    return out


def _ota_response(cmd: int, status: int, next_offset: Optional[int] = None) -> bytes:
    """UMtrToApp { ota_resp { cmd_code, cmd_status, cmd_extra_info { next_offset_expected } } }."""
    resp = b""
    if cmd:
        resp += b"\x08" + varint(cmd)
    if status:
        resp += b"\x10" + varint(status)
    if next_offset is not None:
        extra = b"\x08" + varint(next_offset)  # a member of a oneof is written even when 0
        resp += b"\x1a" + varint(len(extra)) + extra
    return b"\x0a" + varint(len(resp)) + resp


def _hand_frame(payload: bytes) -> bytes:
    """A frame from the motor board (2) to the app (3)."""
    body = b"ZmVL" + bytes([3, 2]) + struct.pack(">H", len(payload)) + payload
    body += bytes((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


class DfuSimHand(SimHand):
    DELIVERIES = ("whole", "split", "bytes", "noise", "joined")

    def __init__(self, generation: str = "v2", slave_id: int = 1, **kwargs):
        super().__init__(generation=generation, slave_id=slave_id, **kwargs)
        self.upgrading = False
        self.delivery = "whole"
        self.answers: Optional[int] = None  # upgrade answers left; None: no limit
        self.hold = threading.Event()
        self.hold.set()
        self.start_status = 0
        self.done_status: Optional[int] = None  # default: 0 when the CRC matches, else 1
        self.verdicts: list[int] = []  # v1: statuses for whole transfers, oldest first, before the CRC judges
        self.image = bytearray()
        self.firmware_info: Optional[dict] = None
        self.upgrade_requests: list[tuple[int, dict]] = []
        self.bad_frames = 0
        self.finished = threading.Event()  # the hand judged the image (either way) or exited
        self._upgrade_buf = bytearray()

    # ---- the switch -------------------------------------------------------------------------

    def _on_bytes(self, chunk: bytes, arrived: float, since: float) -> None:
        if not self.upgrading:
            super()._on_bytes(chunk, arrived, since)
            if not self.upgrading:
                return
            # The SDK takes an enter-OTA write that gets no answer in time as sent and goes on with
            # its first upgrade frame: a hand slow to read finds both in one read, and what
            # follows the write is the upgrade's.
            chunk = self._take_pending()
            self._upgrade_buf.clear()
        self._upgrade_buf.extend(chunk)
        if self.generation == "v2":
            self._take_command_frames()
        else:
            self._take_hand_frames()

    def _handle(self, raw: bytes, arrived: float, arrived_from: float) -> None:
        super()._handle(raw, arrived, arrived_from)
        # The enter-OTA register, written with 1 and answered: from now on the hand speaks its
        # upgrade protocol.
        with self._lock:
            if self.holding.get(900) == 1:
                self.upgrading = True

    def _frame_size(self, buf: bytearray) -> int:
        # No Modbus request follows the switch: the rest of the read is left for the upgrade.
        return 0 if self.upgrading else super()._frame_size(buf)

    # ---- replies ----------------------------------------------------------------------------

    def _reply(self, reply: bytes, slave_of_reply: Optional[int] = None) -> None:
        if self.answers is not None:
            if self.answers <= 0:
                return
            self.answers -= 1
        self.hold.wait()
        if self.delivery == "split":
            os.write(self._master, reply[:3])
            time.sleep(0.002)
            os.write(self._master, reply[3:])
        elif self.delivery == "bytes":
            for i in range(len(reply)):
                os.write(self._master, reply[i:i + 1])
                time.sleep(0.0005)
        elif self.delivery == "noise":
            os.write(self._master, b"\x00\x13\xa5\x37" + reply)
        elif self.delivery == "joined" and slave_of_reply is not None:
            # Another hand's answer on the same bus, in the same read.
            other = bytearray(reply)
            other[1] = (slave_of_reply % 247) + 1
            other[-1] = sum(other[:-1]) & 0xFF
            os.write(self._master, bytes(other) + reply)
        else:
            os.write(self._master, reply)

    # ---- second generation: command frames ----------------------------------------------------

    def _take_command_frames(self) -> None:
        buf = self._upgrade_buf
        while buf:
            if buf[0] != 0xA5:
                del buf[0]
                continue
            if len(buf) < 3 or len(buf) < buf[2] + 4:
                return
            frame = bytes(buf[:buf[2] + 4])
            if sum(frame[:-1]) & 0xFF != frame[-1]:
                self.bad_frames += 1
                del buf[0]
                continue
            del buf[:len(frame)]
            self._command(frame)

    def _command(self, f: bytes) -> None:
        slave, command, data = f[1], f[3], f[4:-1]
        fields: dict = {}
        if slave != self.slave_id:
            self.upgrade_requests.append((command, {"slave": slave}))
            return
        if command == 0xF0:
            reply = dfu_frame(slave, 0xF0, bytes([2, 1, 0, 1, 0, 3]))
        elif command == 0xF1:
            fields = {"size": int.from_bytes(data[:3], "big"), "guard": bytes(data[3:6])}
            self.image = bytearray(fields["size"])
            reply = dfu_frame(slave, 0xF1, bytes([self.start_status]))
        elif command == 0xF2:
            offset = int.from_bytes(data[:3], "big")
            piece = data[3:]
            fields = {"offset": offset, "length": len(piece)}
            if offset + len(piece) <= len(self.image):
                self.image[offset:offset + len(piece)] = piece
            reply = dfu_frame(slave, 0xF2, (offset + len(piece)).to_bytes(3, "big"))
        elif command == 0xF3:
            fields = {"crc": int.from_bytes(data[:4], "big")}
            status = self.done_status
            if status is None:
                status = 0 if fields["crc"] == crc32_words(bytes(self.image)) else 1
            reply = dfu_frame(slave, 0xF3, bytes([status]))
        elif command == 0xF4:
            fields = {"code": data[0] if data else None}
            reply = dfu_frame(slave, 0xF4, b"\x00")
        else:
            return
        with self._lock:
            self.upgrade_requests.append((command, fields))
        self._reply(reply, slave)
        if command in (0xF3, 0xF4):
            self.finished.set()

    # ---- first generation: protobuf messages ----------------------------------------------------

    def _take_hand_frames(self) -> None:
        buf = self._upgrade_buf
        while True:
            start = buf.find(b"ZmVL")
            if start < 0:
                del buf[:max(0, len(buf) - 3)]
                return
            del buf[:start]
            if len(buf) < 8:
                return
            length = struct.unpack(">H", buf[6:8])[0]
            body_len = 8 + length + (4 - (8 + length) % 4) % 4
            if len(buf) < body_len + 4:
                return
            frame = bytes(buf[:body_len + 4])
            if crc32_words(frame[:body_len]) != struct.unpack(">I", frame[body_len:])[0]:
                self.bad_frames += 1
                del buf[:4]
                continue
            del buf[:len(frame)]
            self._ota_request(frame[4], frame[8:8 + length])

    def _ota_request(self, destination: int, payload: bytes) -> None:
        request = _fields(_fields(payload).get(1, b""))
        cmd = request.get(1, 0)
        fields: dict = {"destination": destination}
        replies: list[bytes] = []
        if cmd == ENTER_OTA:
            replies = [_ota_response(ENTER_OTA, OK_ENTER_OTA_PREP), _ota_response(ENTER_OTA, OK_OTA_STARTED)]
        elif cmd == SEND_FW_INFO:
            info = _fields(request.get(3, b""))
            self.firmware_info = {"version": info.get(1, 0), "size": info.get(2, 0), "crc": info.get(3, 0)}
            fields.update(self.firmware_info)
            self.image = bytearray(self.firmware_info["size"])
            replies = [_ota_response(SEND_FW_INFO, OK_FW_INFO, 0)]
        elif cmd == SEND_FW_DATA:
            data = _fields(request.get(2, b""))
            offset, piece = data.get(1, 0), data.get(2, b"")
            fields.update(offset=offset, length=len(piece))
            if offset + len(piece) <= len(self.image):
                self.image[offset:offset + len(piece)] = piece
            following = offset + len(piece)
            if following < len(self.image):
                replies = [_ota_response(SEND_FW_DATA, OK_FW_DATA_ACCEPTED, following)]
            elif self.verdicts:
                replies = [_ota_response(SEND_FW_DATA, self.verdicts.pop(0), 0)]
            else:
                good = self.firmware_info and crc32_words(bytes(self.image)) == self.firmware_info["crc"]
                replies = [_ota_response(SEND_FW_DATA, OK_FW_UPDATED if good else ERR_FW_CRC_CHECK, 0)]
        with self._lock:
            self.upgrade_requests.append((cmd, fields))
        if replies:
            # Two answers in one write: the SDK must cut them apart.
            self._reply(b"".join(_hand_frame(r) for r in replies))
        if cmd == SEND_FW_DATA and replies and len(self.image) <= fields["offset"] + fields["length"]:
            self.finished.set()
