"""Event loops of the kinds that watch no descriptors, for tests of the ways a loop is woken."""
import asyncio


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
