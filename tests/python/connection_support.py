"""The TCP client's connections as this process sees them, and their ends checked where they are
recorded.

The client's read task, on a worker, takes an ended connection out of its slot, closes the socket
and then writes the record of the end (a warning), its last act: the record promises that the
socket is closed. So a test that ends a connection waits for that record, and a handler, which runs
on the SDK's thread inside the write of the record, looks at the sockets right then."""
import logging
import os
import socket
import threading

from wait_support import WAIT

TARGET = "vexa_device_sdk.utils.tcp_client"


def is_end(level, text):
    """Whether (level name, text) is the client's record of a connection that ended."""
    return level == "WARNING" and (text == "Connection closed by peer." or text.startswith("Failed to read: "))


def ends_of_connections(records):
    """The client's records of connections that ended, as (level name, text)."""
    return [(level, text) for level, text in records if is_end(level, text)]


def sockets():
    """(descriptor, what it refers to: "socket:[inode]") of every socket of this process."""
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:  # the listing's own descriptor, gone already
            continue
        if link.startswith("socket:"):
            yield int(name), link


def socket_links():
    """What every socket descriptor of this process refers to."""
    return {link for _, link in sockets()}


def client_socket(peer_end):
    """The socket of the client's end of a connection (as socket_links names it): the one whose own
    address is where the peer's end is connected to. The client lives in this process."""
    want = peer_end.getpeername()
    for fd, link in sockets():
        try:
            with socket.socket(fileno=os.dup(fd)) as s:
                if s.getsockname() == want:
                    return link
        except OSError:
            continue
    raise AssertionError(f"no socket of this process is bound to {want}")


class ConnectionEnds(logging.Handler):
    """The client's records of connections that ended, as (level name, text, what `look()` returned
    when the record was written), kept while the `with` block runs."""

    def __init__(self, look):
        super().__init__()
        self.look = look
        self.changed = threading.Condition()
        self.ends = []

    def emit(self, record):
        if not is_end(record.levelname, record.getMessage()):
            return
        seen = self.look()
        with self.changed:
            self.ends.append((record.levelname, record.getMessage(), seen))
            self.changed.notify_all()

    def __enter__(self):
        logging.getLogger(TARGET).addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger(TARGET).removeHandler(self)

    def list(self):
        with self.changed:
            return list(self.ends)

    def wait(self, count=1, timeout=WAIT):
        """Blocks, off any loop, until `count` connections have ended; returns the ends."""
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.ends) >= count, timeout), \
                f"{len(self.ends)} of {count} connections ended: {self.ends}"
            return list(self.ends)
