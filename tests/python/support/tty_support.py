"""The test's own end of a pseudo-terminal: what waits on it, and reading what comes, each byte
waited for with a bound."""
import array
import fcntl
import os
import select
import termios
import time

from support.wait_support import WAIT


def waiting_input(fd):
    """How many bytes wait to be read from the terminal `fd`."""
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


def read_bytes(fd, size, wait=WAIT):
    """Up to `size` bytes from `fd`: what came before `wait` seconds had passed."""
    got = b""
    deadline = time.monotonic() + wait
    while len(got) < size:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        got += os.read(fd, size - len(got))
    return got
