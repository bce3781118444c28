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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import crc16  # noqa: E402

DISTINCT = 1000  # frames are built once and repeated: msg_id cycles through 1..DISTINCT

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


class LostCounter(logging.Handler):
    """Counts the messages the dispatch task reports lost when it fell behind, and chunks a
    receive task lost."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lost = 0
        self.chunks_lost = 0
        self.on_loss = None

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Message dispatch fell behind, messages lost: "):
            self.lost += int(text.rsplit(" ", 1)[1])
            if self.on_loss:
                self.on_loss()
        elif text.startswith("Error receiving tcp data: Lagged("):
            self.chunks_lost += int(text[len("Error receiving tcp data: Lagged("):-1])


LOST = LostCounter()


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
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    state = {"count": 0, "t0": None, "t1": None}
    lost_before = LOST.lost
    tenth = max(1, frames // 10)

    def check_done():
        if state["count"] + LOST.lost - lost_before >= frames and not state["t1"]:
            state["t1"] = time.perf_counter()
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(None))

    target = frames + lost_before

    def callback(device_id, message):
        n = state["count"] = state["count"] + 1
        if n == 1:
            state["t0"] = time.perf_counter()
        elif n == tenth:
            memory.append(rss_kib())
        if n + LOST.lost >= target:  # the last frame, or the last one after losses
            check_done()

    LOST.on_loss = check_done
    sdk.set_msg_resp_callback(callback)
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Tutel))
    await client.send_command(0, b"g")
    await asyncio.wait_for(done, 600)
    memory.append(rss_kib())
    sdk.set_msg_resp_callback(None)
    return state["t1"] - state["t0"], state["count"]


async def compare(label, frames, rounds, rate):
    data = stream_bytes(frames)
    peer = Peer(data, rate * len(data) / frames)
    base, ours, memory, lost = [], [], [], []
    chunks_before = LOST.chunks_lost
    try:
        for _ in range(rounds):
            base.append(frames / await plain_reader_round(peer, len(data)))
            seconds, delivered = await sdk_round(peer, frames, memory)
            ours.append(delivered / seconds)
            lost.append(frames - delivered)
    finally:
        peer.close()
    base_fps, sdk_fps = max(base), max(ours)
    print(f"{label}: {frames} frames, {len(data)} bytes, {rounds} rounds (best of each)")
    print(f"  plain asyncio reader (counts bytes): {base_fps:12.0f} frames/s")
    print(f"  PyTcpClient -> message callback:     {sdk_fps:12.0f} frames/s delivered")
    print(f"  ratio SDK / plain reader:            {sdk_fps / base_fps:12.3f}")
    print(f"  frames lost by the SDK per round:    {lost}")
    if LOST.chunks_lost != chunks_before:
        print(f"  chunks lost before parsing:          {LOST.chunks_lost - chunks_before}")
    return memory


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
    memory = await compare("flat out", args.frames, args.rounds, rate=0)
    first, last = memory[0], memory[1]
    print(f"  resident memory after {args.frames // 10} frames: {first} KiB, after {args.frames}: {last} KiB "
          f"(ratio {last / first:.3f})")
    await compare(f"paced at {args.rate} frames/s", args.paced_frames, args.rounds, rate=args.rate)


if __name__ == "__main__":
    logging.basicConfig(level=logging.ERROR)  # the end-of-connection records of each round
    for target in ("vexa_device_sdk.tutel.data", "vexa_device_sdk.utils.tcp_client"):
        logging.getLogger(target).addHandler(LOST)
        logging.getLogger(target).setLevel(logging.WARNING)
        logging.getLogger(target).propagate = False
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--paced-frames", type=int, default=100_000)
    parser.add_argument("--rate", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=float, default=0, help="measure an idle connection for this many seconds")
    args = parser.parse_args()
    asyncio.run(main(args))
