"""What the stream benchmarks share: the kit frames they send, resident memory, the count of
messages the dispatch reports lost, the message callback that times a round, and the comparison
of rounds with the plain reader that they print."""
import asyncio
import logging
import os
import sys
import time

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


class LostCounter(logging.Handler):
    """Counts the messages the dispatch task reports lost when it fell behind, and the chunks a
    TCP receive task lost before parsing."""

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

    def install(self, *targets):
        """Takes the records of these targets (and keeps them off the console)."""
        for target in targets:
            logger = logging.getLogger(target)
            logger.addHandler(self)
            logger.setLevel(logging.WARNING)
            logger.propagate = False


LOST = LostCounter()


class CallbackRound:
    """The message callback of one SDK round: times it from the first frame delivered until every
    frame was delivered or reported lost, and notes resident memory after a tenth of them."""

    def __init__(self, frames, memory):
        self.loop = asyncio.get_running_loop()
        self.done = self.loop.create_future()
        self.frames, self.memory = frames, memory
        self.count, self.t0, self.t1 = 0, None, None
        self.lost_before = LOST.lost
        self.tenth = max(1, frames // 10)
        LOST.on_loss = self.check_done
        sdk.set_msg_resp_callback(self.callback)

    def check_done(self):
        if self.count + LOST.lost - self.lost_before >= self.frames and not self.t1:
            self.t1 = time.perf_counter()
            self.loop.call_soon_threadsafe(lambda: self.done.done() or self.done.set_result(None))

    def callback(self, device_id, message):
        n = self.count = self.count + 1
        # The common case does nothing else. The last frame delivered may come after the last loss
        # was reported, so the end is checked against what is left once the losses are counted.
        if n >= self.frames - LOST.lost + self.lost_before or n == 1 or n == self.tenth:
            if n == 1:
                self.t0 = time.perf_counter()
            if n == self.tenth:
                self.memory.append(rss_kib())
            self.check_done()

    async def finished(self):
        """(seconds, frames delivered) once the round is over."""
        await asyncio.wait_for(self.done, 600)
        self.memory.append(rss_kib())
        sdk.set_msg_resp_callback(None)
        return self.t1 - self.t0, self.count


async def compare(label, sdk_name, data, frames, rounds, plain_round, sdk_round):
    """Alternating rounds of `plain_round(data)` (seconds) and `sdk_round(data, memory)` (seconds,
    frames delivered); prints the best of each and returns the memory figures of the SDK rounds."""
    base, ours, memory, lost = [], [], [], []
    chunks_before = LOST.chunks_lost
    for _ in range(rounds):
        base.append(frames / await plain_round(data))
        seconds, delivered = await sdk_round(data, memory)
        ours.append(delivered / seconds)
        lost.append(frames - delivered)
    base_fps, sdk_fps = max(base), max(ours)
    print(f"{label}: {frames} frames, {len(data)} bytes, {rounds} rounds (best of each)")
    print(f"  plain asyncio reader (counts bytes): {base_fps:12.0f} frames/s")
    print(f"  {sdk_name + ' -> message callback:':37s}{sdk_fps:12.0f} frames/s delivered")
    print(f"  ratio SDK / plain reader:            {sdk_fps / base_fps:12.3f}")
    print(f"  frames lost by the SDK per round:    {lost}")
    if LOST.chunks_lost != chunks_before:
        print(f"  chunks lost before parsing:          {LOST.chunks_lost - chunks_before}")
    return memory


def print_memory(frames, memory):
    first, last = memory[0], memory[1]
    print(f"  resident memory after {frames // 10} frames: {first} KiB, after {frames}: {last} KiB "
          f"(ratio {last / first:.3f})")
