"""Ending a pseudo-terminal that the SDK may hold open as a port, and the read loop's end on it.

A stream's read loop ends on the hang-up of its device: it closes the port, and then, on a worker,
writes its end records (at the end of the stream a warning and then "end of loop", on a read
error one error record). A record promises that the port is free. So a test that ends a loop waits
for the loop's last record, never for the port's release, which comes before the records, and the
records are checked where they are made: each is written once the port is free, or the test fails.

The records reach Python's logging only where their logger was enabled at its first record: the
port's logger passes INFO from the import of this module on, before any test runs."""
import fcntl
import logging
import os
import select
import struct
import tty

from support.log_support import AtTheRecord
from support.wait_support import wait_until

TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): whether the tty is in exclusive mode
SERIAL = "vexa_device_sdk.serial.serialport"  # the logger of the port and of its read loop
logging.getLogger(SERIAL).setLevel(logging.INFO)

END_OF_STREAM, END_OF_LOOP = "serial_read EOF, end of stream", "listen_serial_stream, end of loop"
READ_FAILED = "failed to read from serial port: "


def port_unlocked(slave):
    """Whether the tty whose slave end the test's own descriptor `slave` is carries neither the
    exclusive mode nor the advisory lock that the SDK puts on every port it opens: no port of the
    SDK has it open. A tty whose master has gone answers no ioctl: then the lock alone tells."""
    try:
        if struct.unpack("i", fcntl.ioctl(slave, TIOCGEXCL, bytes(4)))[0]:
            return False
    except OSError:
        pass
    try:
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    fcntl.flock(slave, fcntl.LOCK_UN)
    return True


def port_held(path):
    """Whether some open file description holds the port's lock (read from /proc/locks, so that
    looking takes no lock the SDK could then miss)."""
    st = os.stat(path)
    ident = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks", encoding="ascii") as locks:
        return any(len(f) > 5 and f[1] == "FLOCK" and f[5] == ident for f in (line.split() for line in locks))


class LoopEnd(AtTheRecord):
    """The end records of a read loop as the SDK writes them, each with whether `port_free()` held
    at that moment, as (text, verdict); the block ends one loop. `wait()` returns them once the
    loop's last record (the end of the loop, or the read's failure) is written."""

    LOGGER = SERIAL

    def picks(self, record):
        text = record.getMessage()
        return (text,) if text in (END_OF_STREAM, END_OF_LOOP) or text.startswith(READ_FAILED) else None

    def is_last(self, ends):
        return bool(ends) and (ends[-1][0] == END_OF_LOOP or ends[-1][0].startswith(READ_FAILED))


def unplug(slave, take_away, loop=True):
    """Runs `take_away()`, which takes the device away (the hang-up of the tty whose slave end is the
    test's own descriptor `slave`), and waits for what the SDK does at it; off any loop, it blocks.

    `loop` tells whether what holds the port, if the SDK holds it, is a read loop. A read loop ends
    at the hang-up: the wait is for its last record, and fails if any of its end records was written
    while the port was still held. A holder that writes no record as it lets go (a hand client,
    freed on a worker) is waited for until the port is unlocked."""
    if port_unlocked(slave):  # nothing of the SDK holds the port: nothing ends with it
        take_away()
        return
    if not loop:
        take_away()
        wait_until(lambda: port_unlocked(slave), "the SDK to let go of the port")
        return
    with LoopEnd(lambda: port_unlocked(slave)) as end:
        take_away()
        ends = end.wait()
    held = [text for text, free in ends if not free]
    assert not held, f"the read loop wrote {held} while it still held the port"


def hang_up(master, slave, loop=True):
    """Closes `master`, as a device that goes away, waits as `unplug` does, then closes the test's
    own descriptor `slave` of the tty. Off any loop: it blocks."""
    try:
        unplug(slave, lambda: os.close(master), loop)
    finally:
        os.close(slave)


class Pty:
    """A pseudo-terminal: the SDK opens the slave by name, the test plays the device on the master."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # before any byte arrives: cooked mode would translate them
        self.path = os.ttyname(self.slave)

    def close(self):
        """The device goes away; returns once the read loop on it, if any, has written its last record."""
        hang_up(self.master, self.slave)

    def received(self, count):
        """What the port wrote: `count` bytes, or what came within 60 s."""
        got = b""
        while len(got) < count:
            if not select.select([self.master], [], [], 60)[0]:
                break
            got += os.read(self.master, 4096)
        return got

    def nothing_received(self):
        return not select.select([self.master], [], [], 0)[0]
