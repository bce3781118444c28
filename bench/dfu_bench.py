"""A 1 MiB firmware upgrade through PyModbusClient.start_dfu, for each procedure, beside a bare
request-and-reply of the same sizes on the same kind of pseudo-terminal, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/dfu_bench.py [--size BYTES] [--rounds R]

The hand is bench/dfu_fast_hand.cpp (built by bench/native_helper.py), which answers
at once: the simulated hand in Python is too slow to measure the SDK against. Per procedure:
- the SDK: a whole upgrade (register write, port reopened, every piece, the final answer); its
  time per piece is what the hand sees between one data request and the next, from the first to
  the last;
- bare: the same data requests written with blocking os.write and their replies read with
  os.read on the hand's second pseudo-terminal, with no SDK at all (the floor under any client),
  timed by the hand in the same way.
Rounds alternate between the two. A pseudo-terminal moves bytes without the line's delay (it
ignores the bit rate), so each time is what software adds around the wire; it is printed as a
share of the wire time the request and its reply take at the procedure's bit rate (10 bits a
byte): 460800 bit/s for command frames, 115200 for protobuf messages. The goal is under 5 %.
"""
import argparse
import asyncio
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import tty

from vexa_device_sdk import orvik

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "sim"))
from native_helper import build_helper  # noqa: E402
from sim_dfu_hand import crc32_words, dfu_frame, trailer_image, varint  # noqa: E402

FW = orvik.OrvikFirmwareType


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def app_frame(request):
    """An OtaOpReq in a UAppToMtr, framed from the app (3) to the motor board (2)."""
    payload = field(1, request)
    body = b"ZmVL" + bytes([2, 3]) + struct.pack(">H", len(payload)) + payload
    body += bytes((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


def data_request(offset, piece):
    """The protobuf procedure's firmware-data request."""
    data = b"\x08" + varint(offset) + field(2, piece) if offset else field(2, piece)
    return app_frame(b"\x08\x03" + field(2, data))


class Procedure:
    def __init__(self, name, fw, generation, baud, piece, size):
        self.name, self.fw, self.generation, self.baud, self.piece = name, fw, generation, baud, piece
        self.image = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(size))
        offsets = range(0, size, piece)
        # The bare client tells the hand where the image ends as the SDK does: v2 with Transfer
        # Done after the last piece, v1 with the firmware information first.
        if generation == "v2":
            self.requests = [dfu_frame(1, 0xF2, o.to_bytes(3, "big") + self.image[o:o + piece]) for o in offsets]
            self.first, self.last = [], [dfu_frame(1, 0xF3, bytes(4))]
        else:
            self.requests = [data_request(o, self.image[o:o + piece]) for o in offsets]
            self.first, self.last = [app_frame(b"\x08\x02" + field(3, b"\x10" + varint(size)))], []

    def file_bytes(self):
        return self.image if self.generation == "v2" else trailer_image(self.image)

    def reply_size(self, got):
        """Bytes of the reply whose start is `got`, or None while its length is unknown."""
        if self.generation == "v2":
            return got[2] + 4 if len(got) >= 3 else None
        if len(got) < 8:
            return None
        body = 8 + struct.unpack(">H", got[6:8])[0]
        return (body + 3) // 4 * 4 + 4

    def wire_seconds(self):
        """Request and reply of a middle piece on the line, 10 bits a byte."""
        request = self.requests[len(self.requests) // 2]
        reply = 8 if self.generation == "v2" else 24
        return (len(request) + reply) * 10 / self.baud


def bare_per_piece(port, procedure, hand_out):
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        for request in procedure.first + procedure.requests + procedure.last:
            os.write(fd, request)
            got = b""
            while True:
                size = procedure.reply_size(got)
                if size is not None and len(got) >= size:
                    break
                got += os.read(fd, 4096)
    finally:
        os.close(fd)
    return hand_per_piece(hand_out)


def hand_per_piece(hand_out):
    """The hand's own measure: from its first data request to its last, per request after the first."""
    words = hand_out.readline().split()
    pieces, us = int(words[1]), int(words[3])
    return us * 1e-6 / (pieces - 1)


async def sdk_per_piece(port, path, hand_out):
    loop = asyncio.get_running_loop()
    ended = asyncio.Event()
    states = []

    def state(slave_id, s):
        states.append(s)
        if s in (4, 5):
            loop.call_soon_threadsafe(ended.set)

    client = orvik.PyModbusClient(port, 115200, 1)
    await client.start_dfu(1, path, 0, state, lambda slave_id, progress: None)
    await asyncio.wait_for(ended.wait(), 600)
    assert states[-1] == 4, states
    return hand_per_piece(hand_out)


async def run(procedure, rounds):
    hand = subprocess.Popen([build_helper("dfu_fast_hand"), procedure.generation], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    with tempfile.NamedTemporaryFile(suffix=".bin") as image:
        image.write(procedure.file_bytes())
        image.flush()
        try:
            upgrade_port, bare_port = hand.stdout.readline().strip(), hand.stdout.readline().strip()
            orvik.init_config(procedure.fw)
            sdk, bare = [], []
            for _ in range(rounds):
                sdk.append(await sdk_per_piece(upgrade_port, image.name, hand.stdout))
                bare.append(bare_per_piece(bare_port, procedure, hand.stdout))
        finally:
            hand.stdin.close()
            hand.wait(timeout=5)
    s, b, wire = statistics.median(sdk), statistics.median(bare), procedure.wire_seconds()
    print(f"{procedure.name}: {len(procedure.requests)} pieces of {procedure.piece} bytes, {rounds} rounds, medians")
    print(f"  start_dfu       {s * 1e6:8.1f} us per piece")
    print(f"  bare round trip {b * 1e6:8.1f} us per piece (os.write/os.read, no SDK)")
    print(f"  ratio start_dfu/bare: {s / b:.2f}x")
    print(f"  per piece: {100 * s / wire:.2f} % of the {wire * 1e6:.0f} us wire time at {procedure.baud} bit/s; "
          f"above the bare round trip: {(s - b) * 1e6:.1f} us = {100 * (s - b) / wire:.2f} % (goal < 5 %)")


async def main(size, rounds):
    for procedure in (Procedure("command frames", FW.V2Standard, "v2", 460800, 60, size),
                      Procedure("protobuf", FW.V1Standard, "v1", 115200, 499, size)):
        await run(procedure, rounds)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    asyncio.run(main(args.size, args.rounds))
