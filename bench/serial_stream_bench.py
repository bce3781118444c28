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
import threading
import time
import tty

import vexa_device_sdk as sdk
from stream_bench_support import LOST, CallbackRound, compare, print_memory, stream_bytes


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
    round_ = CallbackRound(frames, memory)
    parser = sdk.MessageParser("bench", sdk.MsgType.Tutel)
    stream = sdk.PySerialStream(os.ttyname(slave), 921600)
    await stream.start_data_stream(parser)
    writer = start_writer(master, data, paced)
    result = await round_.finished()
    writer.join()
    os.close(master)  # ends the read loop, which closes its port
    os.close(slave)
    return result


async def main(frames, paced_frames, rounds):
    def run(label, count, paced):
        return compare(label, "PySerialStream", stream_bytes(count), count, rounds,
                       lambda data: plain_reader_round(data, paced),
                       lambda data, memory: sdk_round(data, count, paced, memory))

    print_memory(frames, await run("flat out", frames, False))
    await run("921600-baud line rate", paced_frames, True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)  # the end-of-stream records of each round
    LOST.install("vexa_device_sdk.tutel.data")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--paced-frames", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    asyncio.run(main(args.frames, args.paced_frames, args.rounds))
