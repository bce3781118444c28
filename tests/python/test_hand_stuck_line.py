"""A line that stops taking bytes (an adapter that froze, flow control that never clears),
emulated by a pseudo-terminal whose far end reads nothing and which is filled until it takes no
more: a hand call still ends, and nothing of a frame it gave up reaches the line later."""
import asyncio
import contextlib
import fcntl
import os
import select
import tty

import pytest

from sim_hand import frame
from support.hand_support import READ_INPUT
from support.tty_support import read_bytes
from support.wait_support import WAIT
from vexa_device_sdk import orvik

# Far longer than a call's three attempts on a stuck line take (about 0.4 s, seconds on a loaded
# machine): only a call that never ends meets it.
BOUND = WAIT
FAILED = "Error getting finger positions: read_input_registers(address: 2000, count: {}) failed after 3 attempts"
FILLER = 0x55


class StuckLine:
    """A pseudo-terminal whose far end (`master`) reads nothing; `fill` writes through a second
    descriptor of the near end until the terminal takes no more."""

    def __init__(self):
        self.master, self._near = os.openpty()
        tty.setraw(self._near)
        tty.setraw(self.master)
        self.port = os.ttyname(self._near)
        for fd in (self.master, self._near):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.filled = 0

    def fill(self):
        # The kernel moves what was written on to the far end's buffer in a worker of its own,
        # which may make room again after a write found none: filled once the terminal stays
        # unwritable that long.
        while True:
            for chunk in (4096, 1):
                with contextlib.suppress(BlockingIOError):
                    while True:
                        self.filled += os.write(self._near, bytes([FILLER]) * chunk)
            if not select.select([], [self._near], [], 0.2)[1]:
                return

    def drain(self):
        """Everything waiting at the far end."""
        got = b""
        with contextlib.suppress(BlockingIOError):
            while True:
                got += os.read(self.master, 65536)
        return got

    def close(self):
        os.close(self.master)
        os.close(self._near)


@pytest.fixture
def line():
    stuck = StuckLine()
    yield stuck
    stuck.close()


def positions_request(slave):
    return frame(bytes([slave, READ_INPUT]) + (2000).to_bytes(2, "big") + (6).to_bytes(2, "big"))


async def test_a_call_on_a_stuck_line_fails_within_its_attempts(line):
    client = orvik.PyModbusClient(line.port, 115200, 1)
    line.fill()
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(client.get_finger_positions(1), BOUND)
    assert str(e.value) == FAILED.format(6)


async def test_a_cancelled_call_frees_the_bus_for_another_slave(line):
    client = orvik.PyModbusClient(line.port, 115200, 1)
    line.fill()
    stuck = asyncio.ensure_future(client.get_finger_positions(1))  # in its write once started
    stuck.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stuck
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(client.get_finger_positions(2), BOUND)
    assert str(e.value) == FAILED.format(6)


@pytest.mark.parametrize("ended", ["failed", "cancelled"])
async def test_nothing_of_a_given_up_frame_reaches_the_line_later(line, ended):
    """Once the far end reads again, it gets the filler and whole requests, then the next call's."""
    client = orvik.PyModbusClient(line.port, 115200, 1)
    line.fill()
    call = asyncio.ensure_future(client.get_finger_positions(1))
    if ended == "cancelled":
        call.cancel()
    with pytest.raises((RuntimeError, asyncio.CancelledError)):
        await asyncio.wait_for(call, BOUND)
    # Some of the filler, unless the port dropped it as its own output; then whole requests of
    # the call's later attempts, which found the terminal taking bytes again.
    rest = line.drain().lstrip(bytes([FILLER]))
    request = positions_request(1)
    assert rest == request * (len(rest) // len(request))
    following = asyncio.ensure_future(client.get_finger_positions(2))
    request = positions_request(2)
    assert read_bytes(line.master, len(request), wait=BOUND) == request
    following.cancel()
    with contextlib.suppress(asyncio.CancelledError, RuntimeError):
        await following
