"""The log records a test looks at, kept by one handler, in the test's process or in a child's.

Records are tuples of the record attributes a test names (`message` is the text with its arguments
filled in), in arrival order. Workers of the module log from their own threads, so the list is
read and waited on under the handler's lock."""
import contextlib
import logging
import threading

from wait_support import WAIT, until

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
