"""The TCP client's connections as this process sees them, and their ends checked where they are
recorded.

The client's read task, on a worker, takes an ended connection out of its slot, closes the socket
and then writes the record of the end (a warning), its last act: the record promises that the
socket is closed. So a test that ends a connection waits for that record, and a handler, which runs
on the SDK's thread inside the write of the record, looks at the sockets right then."""
import os
import socket

from support.log_support import AtTheRecord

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


class ConnectionEnds(AtTheRecord):
    """The client's records of connections that ended, as (level name, text, what `look()` returned
    when the record was written). `wait(count=n)` returns them once n connections have ended."""

    LOGGER = TARGET

    def picks(self, record):
        return (record.levelname, record.getMessage()) if is_end(record.levelname, record.getMessage()) else None

    def is_last(self, ends, count=1):
        return len(ends) >= count
