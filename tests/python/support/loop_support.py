"""Event loops of the kinds that watch no descriptors, for tests of the ways a loop is woken, and
the ways a program gives up a future it awaits."""
import asyncio
import threading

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


async def cancel_from_another_thread(start):
    """cancel() called on a thread of the program's own, not the loop's."""
    thread = threading.Thread(target=start.cancel)
    thread.start()
    thread.join()
    with pytest.raises(asyncio.CancelledError):
        await start


async def cancel_threadsafe(start):
    """The cancel handed to the loop from another thread, as asyncio would have it done. The loop
    waits for the hand-over, so the cancel runs before the loop can settle the future otherwise."""
    thread = threading.Thread(target=start.get_loop().call_soon_threadsafe, args=(start.cancel,))
    thread.start()
    thread.join()
    with pytest.raises(asyncio.CancelledError):
        await start
