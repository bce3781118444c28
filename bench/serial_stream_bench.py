"""Frames from a pseudo-terminal through PySerialStream into the message callback, beside a plain
asyncio reader that receives the same bytes from a pseudo-terminal and only counts them.

Both get the same bytes (kit Dongle2App frames of 13 to 17 bytes) from a writer thread; rounds
alternate between the two. Two loads:
- flat out: the writer writes as fast as the pseudo-terminal takes the bytes, so each side runs
  at its own limit; the ratio is the SDK's cost per frame (decode, JSON, one Python call) against
  a reader that does nothing with the bytes. Frames the message callback could not keep up with
  are dropped by the parser's channel (its receivers lose the oldest) and counted as lost.
- line rate: the writer paces the bytes as a 921600-baud line carries them (10 bits a byte), the
  fastest rate the SDK's ports are opened with; a ratio of 1.0 means the SDK keeps up.
Printed per load: frames per second of each side (best round; the SDK's counts frames delivered
to the callback), their ratio (SDK / plain reader), frames lost, and for the flat-out load the resident memory after a tenth of the frames and at the
end (ratio near 1: memory is flat in the number of frames). Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/serial_stream_bench.py [--frames N]
      [--paced-frames N] [--rounds R]
"""
import argparse
import asyncio
import logging
import os
import sys
import threading
import time
import tty

import vexa_device_sdk as sdk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import crc16  # noqa: E402

DISTINCT = 1000  # frames are built once and repeated: msg_id cycles through 1..DISTINCT


def varint(v):
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def dongle_frame(msg_id):
    payload = b"\x08" + varint(msg_id)  # DongleApp { msg_id (1) }
    body = b"QXVT\x02\x0c" + len(payload).to_bytes(2, "little") + bytes([2, 1, 0]) + payload
    return body + crc16(body).to_bytes(2, "little")


def stream_bytes(frames):
    distinct = [dongle_frame(i) for i in range(1, DISTINCT + 1)]
    block = b"".join(distinct)
    whole, rest = divmod(frames, DISTINCT)
    return block * whole + b"".join(distinct[:rest])


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


LINE_BYTES_PER_SECOND = 921600 / 10


def start_writer(master, data, paced):
    def write():
        view = memoryview(data)
        step = 512 if paced else 65536
        t0 = time.perf_counter()
        sent = 0
        while sent < len(data):
            if paced:
                due = t0 + sent / LINE_BYTES_PER_SECOND
                pause = due - time.perf_counter()
                if pause > 0:
                    time.sleep(pause)
            sent += os.write(master, view[sent:sent + step])  # releases the interpreter lock while it blocks
    t = threading.Thread(target=write, daemon=True)
    t.start()
    return t


class LostCounter(logging.Handler):
    """Counts the messages the dispatch task reports lost when it fell behind."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lost = 0
        self.on_loss = None

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Message dispatch fell behind, messages lost: "):
            self.lost += int(text.rsplit(" ", 1)[1])
            if self.on_loss:
                self.on_loss()


LOST = LostCounter()


async def plain_reader_round(data, paced):
    """Seconds from the first chunk to the last byte, for a reader that only counts."""
    master, slave = open_pty()
    fd = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    state = {"count": 0, "t0": None}

    def readable():
        chunk = os.read(fd, 65536)
        if state["t0"] is None:
            state["t0"] = time.perf_counter()
        state["count"] += len(chunk)
        if state["count"] >= len(data) and not done.done():
            done.set_result(time.perf_counter())

    loop.add_reader(fd, readable)
    writer = start_writer(master, data, paced)
    t1 = await asyncio.wait_for(done, 600)
    loop.remove_reader(fd)
    writer.join()
    for f in (fd, slave, master):
        os.close(f)
    return t1 - state["t0"]


async def sdk_round(data, frames, paced, memory):
    """Seconds from the first callback until every frame was delivered or lost, through
    PySerialStream into the callback; and the frames delivered."""
    master, slave = open_pty()
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    state = {"count": 0, "t0": None, "t1": None}
    lost_before = LOST.lost
    tenth = max(1, frames // 10)

    def check_done():
        if state["count"] + LOST.lost - lost_before >= frames and not state["t1"]:
            state["t1"] = time.perf_counter()
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

    def callback(device_id, message):
        n = state["count"] = state["count"] + 1
        # The common case does nothing else. The last frame delivered may come after the last loss
        # was reported, so the end is checked against what is left once the losses are counted.
        if n >= frames - LOST.lost + lost_before or n == 1 or n == tenth:
            if n == 1:
                state["t0"] = time.perf_counter()
            if n == tenth:
                memory.append(rss_kib())
            check_done()

    LOST.on_loss = check_done
    sdk.set_msg_resp_callback(callback)
    parser = sdk.MessageParser("bench", sdk.MsgType.Tutel)
    stream = sdk.PySerialStream(os.ttyname(slave), 921600)
    await stream.start_data_stream(parser)
    writer = start_writer(master, data, paced)
    await asyncio.wait_for(done, 600)
    memory.append(rss_kib())
    writer.join()
    os.close(master)  # ends the read loop, which closes its port
    os.close(slave)
    sdk.set_msg_resp_callback(None)
    return state["t1"] - state["t0"], state["count"]


async def compare(label, frames, rounds, paced):
    data = stream_bytes(frames)
    base, ours, memory, lost = [], [], [], []
    for _ in range(rounds):
        base.append(frames / await plain_reader_round(data, paced))
        seconds, delivered = await sdk_round(data, frames, paced, memory)
        ours.append(delivered / seconds)
        lost.append(frames - delivered)
    base_fps, sdk_fps = max(base), max(ours)
    print(f"{label}: {frames} frames, {len(data)} bytes, {rounds} rounds (best of each)")
    print(f"  plain asyncio reader (counts bytes): {base_fps:12.0f} frames/s")
    print(f"  PySerialStream -> message callback:  {sdk_fps:12.0f} frames/s delivered")
    print(f"  ratio SDK / plain reader:            {sdk_fps / base_fps:12.3f}")
    print(f"  frames lost by the SDK per round:    {lost}")
    return memory


async def main(frames, paced_frames, rounds):
    memory = await compare("flat out", frames, rounds, paced=False)
    first, last = memory[0], memory[1]
    print(f"  resident memory after {frames // 10} frames: {first} KiB, after {frames}: {last} KiB "
          f"(ratio {last / first:.3f})")
    await compare("921600-baud line rate", paced_frames, rounds, paced=True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)  # the end-of-stream records of each round
    logging.getLogger("vexa_device_sdk.tutel.data").addHandler(LOST)
    logging.getLogger("vexa_device_sdk.tutel.data").setLevel(logging.WARNING)
    logging.getLogger("vexa_device_sdk.tutel.data").propagate = False
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--paced-frames", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    asyncio.run(main(args.frames, args.paced_frames, args.rounds))
