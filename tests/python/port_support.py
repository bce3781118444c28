"""Ending a pseudo-terminal that the SDK may hold open as a port, and knowing when it has let go.

A stream's read loop ends on the hang-up of its device, closes the port and then logs the end, on
a worker: a test that ended at the hang-up could find the close, or those records, in the next
test. So a test that hangs up a device waits until the SDK has let go of the port."""
import fcntl
import os
import struct

from wait_support import wait_until

TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): whether the tty is in exclusive mode


def released(slave):
    """Whether the SDK has let go of the tty whose slave end the test's own descriptor `slave` is:
    the exclusive mode and the advisory lock that it holds on every port it opens are gone. A tty
    whose master has gone answers no ioctl: then the lock alone tells."""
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


def hang_up(master, slave):
    """Closes `master`, as a device that goes away, waits until the SDK has let go of the port,
    then closes the test's own descriptor `slave` of it. Off any loop: it blocks."""
    os.close(master)
    try:
        wait_until(lambda: released(slave), "the SDK to let go of the port")
    finally:
        os.close(slave)
