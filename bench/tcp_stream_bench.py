"""Frames from a loopback TCP peer through PyTcpClient into the message callback, beside a plain
asyncio reader that receives the same bytes from the same peer and only counts them.

The peer is a separate process (an asyncio server): on each connection it waits for one byte, then
sends the frames (kit Dongle2App frames of 13 to 17 bytes) and closes. Rounds alternate between the
two readers. Two loads:
- flat out: the peer writes as fast as the connection takes the bytes, so each side runs at its
  own limit; the ratio is the SDK's cost per frame (decode, JSON, one Python call) against a
  reader that does nothing with the bytes. Frames the message callback could not keep up with are
  dropped by the parser's channel (its receivers lose the oldest) and counted as lost.
- paced: the peer sends `--rate` frames a second, in one write a millisecond; a ratio of 1.0 means
  the SDK keeps up.
Printed per load: frames per second of each side (best round; the SDK's counts frames delivered
to the callback), their ratio (SDK / plain reader), frames lost, and for the flat-out load the
resident memory after a tenth of the frames and at the end (ratio near 1: memory is flat in the
number of frames). With --idle SECONDS instead: the CPU time this process spends while a connection
stays open and silent for that long, beside the same with a plain asyncio connection. Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/tcp_stream_bench.py [--frames N] [--paced-frames N]
      [--rate FRAMES_PER_S] [--rounds R] [--idle SECONDS]
"""
import argparse
import asyncio
import logging
import os
import subprocess
import sys
import tempfile
import time

import vexa_device_sdk as sdk
from stream_bench_support import LOST, CallbackRound, compare, print_memory, stream_bytes

PEER = r"""
import asyncio, sys, time
data = open(sys.argv[1], "rb").read()
rate_bytes = float(sys.argv[2])  # 0: flat out

async def serve(reader, writer):
    if not await reader.read(1):  # "go"; nothing when the connection is only held open
        writer.close()
        return
    view = memoryview(data)
    if rate_bytes == 0:
        for at in range(0, len(data), 65536):
            writer.write(view[at:at + 65536])
            await writer.drain()
    else:
        step = max(1, int(rate_bytes / 1000))
        t0 = time.perf_counter()
        for at in range(0, len(data), step):
            pause = t0 + at / rate_bytes - time.perf_counter()
            if pause > 0:
                await asyncio.sleep(pause)
            writer.write(view[at:at + step])
            await writer.drain()
    writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the bench ends

asyncio.run(main())
"""


class Peer:
    """The peer process, serving `data` at `rate_bytes` bytes a second (0: flat out)."""

    def __init__(self, data, rate_bytes=0):
        self.file = tempfile.NamedTemporaryFile(prefix="vexa_tcp_bench_")
        self.file.write(data)
        self.file.flush()
        self.proc = subprocess.Popen([sys.executable, "-c", PEER, self.file.name, str(rate_bytes)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)
        self.file.close()


class Counting(asyncio.Protocol):
    def __init__(self, size, done):
        self.size, self.done, self.count, self.t0 = size, done, 0, None

    def data_received(self, data):
        if self.t0 is None:
            self.t0 = time.perf_counter()
        self.count += len(data)
        if self.count >= self.size and not self.done.done():
            self.done.set_result(time.perf_counter())


async def plain_reader_round(peer, size):
    """Seconds from the first chunk to the last byte, for a reader that only counts."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    transport, protocol = await loop.create_connection(lambda: Counting(size, done), "127.0.0.1", peer.port)
    transport.write(b"g")
    t1 = await asyncio.wait_for(done, 600)
    transport.close()
    return t1 - protocol.t0


async def sdk_round(peer, frames, memory):
    """Seconds from the first callback until every frame was delivered or lost, through
    PyTcpClient into the callback; and the frames delivered."""
    round_ = CallbackRound(frames, memory)
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Tutel))
    await client.send_command(0, b"g")
    return await round_.finished()


async def compare_with_peer(label, frames, rounds, rate):
    data = stream_bytes(frames)
    peer = Peer(data, rate * len(data) / frames)
    try:
        return await compare(label, "PyTcpClient", data, frames, rounds,
                             lambda data: plain_reader_round(peer, len(data)),
                             lambda data, memory: sdk_round(peer, frames, memory))
    finally:
        peer.close()


def cpu_seconds():
    t = os.times()
    return t.user + t.system


async def idle_cpu(seconds):
    """CPU time of this process over `seconds` with one open, silent connection: the SDK's, then a
    plain asyncio connection's."""
    peer = Peer(b"")
    try:
        client = sdk.PyTcpClient("127.0.0.1", peer.port)
        await client.start_data_stream(sdk.MessageParser("idle", sdk.MsgType.Tutel))
        c0 = cpu_seconds()
        await asyncio.sleep(seconds)
        ours = cpu_seconds() - c0
        transport, _ = await asyncio.get_running_loop().create_connection(asyncio.Protocol, "127.0.0.1", peer.port)
        c0 = cpu_seconds()
        await asyncio.sleep(seconds)
        base = cpu_seconds() - c0
        transport.close()
    finally:
        peer.close()
    print(f"idle connection for {seconds:.0f} s")
    print(f"  PyTcpClient: {ours:.3f} s of CPU, {100 * ours / seconds:.3f} % of one core")
    print(f"  plain asyncio connection: {base:.3f} s of CPU, {100 * base / seconds:.3f} % of one core")


async def main(args):
    if args.idle:
        await idle_cpu(args.idle)
        return
    print_memory(args.frames, await compare_with_peer("flat out", args.frames, args.rounds, rate=0))
    await compare_with_peer(f"paced at {args.rate} frames/s", args.paced_frames, args.rounds, rate=args.rate)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)  # the end-of-connection records of each round
    LOST.install("vexa_device_sdk.tutel.data", "vexa_device_sdk.utils.tcp_client")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--paced-frames", type=int, default=100_000)
    parser.add_argument("--rate", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=float, default=0, help="measure an idle connection for this many seconds")
    args = parser.parse_args()
    asyncio.run(main(args))
