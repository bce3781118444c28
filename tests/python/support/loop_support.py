"""Event loops of the kinds that watch no descriptors, for tests of the ways a loop is woken, and
the two ways a program gives up a future it awaits."""
import asyncio

import pytest


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that watches no descriptors, as a proactor loop does not; counts the refusals."""

    refused = 0

    def add_reader(self, fd, callback, *args):
        self.refused += 1
        raise NotImplementedError


class LoopWithoutAddReader(asyncio.SelectorEventLoop):
    """A loop that has no add_reader at all, as some loops of other makers have none."""

    @property
    def add_reader(self):
        raise AttributeError("add_reader")


async def cancel_at_once(start):
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start


async def give_up_at_once(start):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(start, 0)
