"""The log records a test looks at, kept by one handler, in the test's process or in a child's;
and the records a test judges as they are written (AtTheRecord).

Records are tuples of the record attributes a test names (`message` is the text with its arguments
filled in), in arrival order. Workers of the module log from their own threads, so the list is
read and waited on under the handler's lock."""
import contextlib
import logging
import os
import sys
import threading

from support.wait_support import WAIT, until

NAME_LEVEL_TEXT = ("name", "levelno", "message")


class Records(logging.Handler):
    """Keeps `fields` of each record, of the loggers named in `loggers` only when that is given."""

    def __init__(self, fields=NAME_LEVEL_TEXT, loggers=None, level=logging.NOTSET):
        super().__init__(level)
        self.fields = fields
        self.loggers = loggers
        self.changed = threading.Condition()
        self.items = []

    def emit(self, record):
        if self.loggers is not None and record.name not in self.loggers:
            return
        HEARD.kept(record.name)
        item = tuple(record.getMessage() if f == "message" else getattr(record, f) for f in self.fields)
        with self.changed:
            self.items.append(item)
            self.changed.notify_all()

    def list(self):
        with self.changed:
            return list(self.items)

    def clear(self):
        with self.changed:
            self.items.clear()

    def wait(self, predicate, timeout=WAIT):
        """Blocks, off any loop, until `predicate(records)` holds; False if it never did."""
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self.items), timeout)

    async def until(self, predicate, what, timeout=WAIT):
        """Waits on the running loop until `predicate(records)` holds."""
        try:
            await until(lambda: predicate(self.list()), what, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; the records: {self.list()}") from None


class AtTheRecord(logging.Handler):
    """The records of one logger that a test judges, each kept with what a look at the system
    returned while it was being written. The handler runs on the writer's thread, inside the write
    of the record, so the look sees what the record promises (a port free, a socket closed) at the
    moment it is made, before anything that follows can change it. Attached while the `with` block
    runs to the root logger, after the handlers it has, so that the look comes once the record has
    passed every other handler on its way up: a wait that ends on it finds the record kept by a
    Records of the logger or of any above it (their own writes, of a file for instance, may let
    the waiting thread run before the record reaches them).

    A subclass gives `LOGGER`, `picks(record)` (what is kept of a record it judges, as a tuple, or
    None for a record it leaves alone) and `is_last(entries, ...)`; the look is given to each
    instance. An exception in the pick or the look is kept and ends the wait at once as the cause
    of its failure: raised into the write, it would be lost there, the SDK reading it as a write
    that failed, and the test would wait its whole bound for a record that was dropped."""

    LOGGER = None

    def __init__(self, look):
        super().__init__()
        self.look = look
        self.changed = threading.Condition()
        self.entries = []  # what `picks` kept of each record, and the look's verdict last
        self.broken = None  # (the record's text, the exception) of the first pick or look that raised

    def picks(self, record):
        raise NotImplementedError

    def is_last(self, entries, **what):
        raise NotImplementedError

    def emit(self, record):
        if record.name != self.LOGGER and not record.name.startswith(self.LOGGER + "."):
            return
        try:
            picked = self.picks(record)
            if picked is None:
                return
            entry = (*picked, self.look())
        except Exception as e:
            with self.changed:
                self.broken = self.broken or (record.getMessage(), e)
                self.changed.notify_all()
            return
        with self.changed:
            self.entries.append(entry)
            self.changed.notify_all()

    def __enter__(self):
        logging.getLogger().addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger().removeHandler(self)

    def list(self):
        with self.changed:
            return list(self.entries)

    def wait(self, timeout=WAIT, **what):
        """Blocks, off any loop, until `is_last(entries, **what)` holds; returns the entries."""
        with self.changed:
            self.changed.wait_for(lambda: self.broken or self.is_last(self.entries, **what), timeout)
            if self.broken:
                text, e = self.broken
                raise AssertionError(f"the look at the record {text!r} raised {e!r}") from e
            about = f" ({', '.join(f'{k} {v}' for k, v in what.items())})" if what else ""
            assert self.is_last(self.entries, **what), \
                f"no last record{about} of {self.LOGGER} within {timeout:.0f} s among {self.entries}"
            return list(self.entries)


@contextlib.contextmanager
def kept(logger="", records=None, **options):
    """`records` (by default a Records made with `options`) keeps the records of `logger` and the
    loggers below it while the block runs; the logger's level is left alone."""
    records = Records(**options) if records is None else records
    target = logging.getLogger(logger)
    target.addHandler(records)
    try:
        yield records
    finally:
        target.removeHandler(records)


def keep(logger="", level=logging.DEBUG, **options):
    """For a child process: `logger` passes `level` and up, and a Records is its only handler to the
    end. Called before the module is imported, the import's own records are kept too, and the module
    finds its loggers enabled at their first record (it remembers what it found then)."""
    records = Records(**options)
    target = logging.getLogger(logger)
    target.setLevel(level)
    target.handlers[:] = [records]
    return records


class Heard(logging.Handler):
    """The loggers whose records the tests of this run heard through the module's public surface:
    a test that reaches the SDK through the test-only probe (`vexa_bridge_probe`) does not count,
    since it can make records that no call of the module makes. In the run's own process it hears
    every record of `vexa_device_sdk` (conftest.py attaches it and says whether the run holds every
    test file); a child process tells it the loggers of the records its Records keep, through the
    file named by VEXA_TEST_HEARD."""

    ENV = "VEXA_TEST_HEARD"

    def __init__(self):
        super().__init__()
        self.names = set()
        self.counting = False
        self.whole_run = False
        self.in_run = False  # set in the process that runs the tests

    def emit(self, record):
        if self.counting:
            self.names.add(record.name)

    def kept(self, name):
        """A Records handler kept a record of logger `name`."""
        if self.in_run:
            if self.counting:
                self.names.add(name)
            return
        path = os.environ.get(self.ENV)
        if not path or name in self.names or "vexa_bridge_probe" in sys.modules:
            return
        self.names.add(name)
        with open(path, "a", encoding="utf-8") as f:
            f.write(name + "\n")

    def all_names(self):
        """What this process heard, and what its children told."""
        path = os.environ.get(self.ENV)
        told = set()
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                told = {line.strip() for line in f if line.strip()}
        return self.names | told


HEARD = Heard()
