"""An event loop of the kind that watches no descriptors, for tests of the ways a loop is woken."""
import asyncio


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that watches no descriptors, as a proactor loop does not; counts the refusals."""

    refused = 0

    def add_reader(self, fd, callback, *args):
        self.refused += 1
        raise NotImplementedError
