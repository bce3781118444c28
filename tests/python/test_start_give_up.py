"""Every start of the module (start_data_stream of PySerialStream, PyTutelDevice and PyTcpClient)
given up in each way a program gives one up, with the device sending all along: once cancel() has
returned True no message of that start reaches the message callback, what it opened is let go, and
a start made before or after it goes on streaming.

The device has frames waiting before the start and sends one more every few milliseconds from a
thread of its own, so messages are flowing whenever the give-up comes. To give a start up after it
has ended and before its loop settled its future, the first message of the start holds the
callback while the loop thread, waiting for that, cannot settle anything."""
import asyncio
import os
import socket
import threading
import time

import pytest

import vexa_device_sdk as sdk
from support.connection_support import TARGET
from support.kit_frames import dongle_app as dongle, load_pb2
from support.log_support import kept
from support.port_support import Pty
from support.wait_support import WAIT

GIVEN_UP, OTHER = "given-up", "other"
TICK = 0.005
# Messages the other start receives after the give-up before the watch ends: each one is a frame
# the given-up start's parser, had it gone on, would have heard too, or a later one.
WATCH = 20


@pytest.fixture(scope="module")
def pb2():
    return load_pb2()[0]


class Callback:
    """The message callback, kept as (device id, message). With `hold`, the first message of the
    start given up holds its call until `release`: its start has then ended, and its future is left
    to the loop, which waits for `holding` meanwhile."""

    def __init__(self, hold):
        self.hold = hold
        self.changed = threading.Condition()
        self.calls = []
        self.given_up_at = None
        self.holding = threading.Event()
        self.release = threading.Event()

    def __call__(self, device_id, message):
        with self.changed:
            self.calls.append(device_id)
            self.changed.notify_all()
        if self.hold and device_id == GIVEN_UP and not self.holding.is_set():
            self.holding.set()
            self.release.wait(WAIT)

    def count(self, device_id):
        with self.changed:
            return self.calls.count(device_id)

    def wait_blocking(self, device_id, n):
        """On the loop thread, which it holds: until `n` messages of `device_id` have come."""
        with self.changed:
            assert self.changed.wait_for(lambda: self.calls.count(device_id) >= n, WAIT), self.calls

    async def wait(self, device_id, n):
        await asyncio.to_thread(self.wait_blocking, device_id, n)

    def given_up(self):
        with self.changed:
            self.given_up_at = len(self.calls)

    def after_give_up(self, device_id):
        with self.changed:
            return self.calls[self.given_up_at:].count(device_id)


class Ticker:
    """Sends `frame(i)` through `send` every TICK seconds from a thread until stopped."""

    def __init__(self, send, frame):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(send, frame), daemon=True)
        self.thread.start()

    def run(self, send, frame):
        i = 1000
        while not self.stopping.wait(TICK):
            send(frame(i))
            i += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()


class SerialDevice:
    """A device on a pseudo-terminal; `cls` owns the stream. Each start is made on one object."""

    def __init__(self, cls, pb2):
        self.pty = Pty()
        os.set_blocking(self.pty.master, False)
        self.obj = cls(self.pty.path, 115200)
        # Waiting before the start: the read loop's first read brings them all.
        self.send(b"".join(dongle(pb2, i) for i in range(1, 40)))
        self.ticker = Ticker(self.send, lambda i: dongle(pb2, i))

    def send(self, data):
        try:
            os.write(self.pty.master, data)
        except BlockingIOError:
            pass  # nobody reads the port now: the terminal's buffer is full

    def start(self, device_id):
        return self.obj.start_data_stream(sdk.MessageParser(device_id, sdk.MsgType.Tutel))

    async def close(self):
        self.ticker.stop()
        await asyncio.to_thread(self.pty.close)


class TcpDevice:
    """A server on loopback, on threads of its own: every connection gets the waiting frames at once,
    then the ticker's frames."""

    def __init__(self, pb2):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(TICK)
        self.port = self.server.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.waiting = b"".join(dongle(pb2, i) for i in range(1, 40))
        self.accepting = threading.Thread(target=self.accept, daemon=True)
        self.stopping = threading.Event()
        self.accepting.start()
        self.ticker = Ticker(self.send, lambda i: dongle(pb2, i))
        self.client = sdk.PyTcpClient("127.0.0.1", self.port)

    def accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except (socket.timeout, OSError):
                continue
            conn.sendall(self.waiting)
            with self.lock:
                self.connections.append(conn)

    def send(self, data):
        with self.lock:
            for conn in self.connections:
                try:
                    conn.sendall(data)
                except OSError:
                    pass  # closed by the client

    def closed_by_client(self, conn):
        """Whether the client has closed `conn`, waiting for it at most `WAIT`."""
        deadline = time.monotonic() + WAIT
        conn.settimeout(TICK)
        while time.monotonic() < deadline:
            try:
                if conn.recv(4096) == b"":
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def start(self, device_id):
        return self.client.start_data_stream(sdk.MessageParser(device_id, sdk.MsgType.Tutel))

    async def close(self):
        self.ticker.stop()
        self.stopping.set()
        self.accepting.join()
        self.server.close()
        # Every connection the client still holds ends with its record: waited for, so that no
        # record of this test reaches the next one.
        with kept(TARGET) as records:
            live = [c for c in self.connections if not await asyncio.to_thread(self.closed_by_now, c)]
            for conn in live:
                conn.shutdown(socket.SHUT_RDWR)
            await records.until(lambda got: sum(m == "Connection closed by peer." for _, _, m in got) >= len(live),
                                f"{len(live)} ends")
        for conn in self.connections:
            conn.close()

    @staticmethod
    def closed_by_now(conn):
        conn.setblocking(False)
        try:
            while conn.recv(4096):
                pass  # what the client sent
            return True
        except BlockingIOError:
            return False
        except OSError:
            return True


# The ways of giving a start up, each returning once cancel() has returned True.
def cancel_in_the_same_turn(start, callback, beside):
    assert start.cancel()


def cancel_once_ended(start, callback, beside):
    """After the start ended (and the start beside it, if any) and before the loop settled it."""
    assert callback.holding.wait(WAIT)
    if beside:
        callback.wait_blocking(OTHER, 1)
    assert start.cancel()


def cancel_from_another_thread(start, callback, beside):
    assert callback.holding.wait(WAIT)
    if beside:
        callback.wait_blocking(OTHER, 1)
    returned = []
    thread = threading.Thread(target=lambda: returned.append(start.cancel()))
    thread.start()
    thread.join()
    assert returned == [True]


WAYS = [cancel_in_the_same_turn, cancel_once_ended, cancel_from_another_thread]

# The start given up, and when the start beside it is made: after the give-up ("later"), before
# the start (which then reuses its connection: "before"), or right after it, reusing the connection
# the given-up start makes ("beside").
STARTS = [("PySerialStream", "later"), ("PyTutelDevice", "later"), ("PyTcpClient", "later"),
          ("PyTcpClient", "before"), ("PyTcpClient", "beside")]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind, neighbour", STARTS)
async def test_a_given_up_start_leaves_nothing_and_its_neighbours_stream(pb2, kind, neighbour, way):
    callback = Callback(hold=way is not cancel_in_the_same_turn)
    sdk.set_msg_resp_callback(callback)
    if kind == "PyTcpClient":
        device = TcpDevice(pb2)
    else:
        device = SerialDevice(getattr(sdk, kind, None) or sdk.tutel.PyTutelDevice, pb2)
    try:
        if neighbour == "before":
            assert await device.start(OTHER) == ()
            await callback.wait(OTHER, 1)
        start = device.start(GIVEN_UP)
        other = device.start(OTHER) if neighbour == "beside" else None
        way(start, callback, neighbour == "beside")
        callback.given_up()
        callback.release.set()
        with pytest.raises(asyncio.CancelledError):
            await start

        if kind == "PyTcpClient" and neighbour == "later":
            # The connection it made is closed, and no command finds it.
            with pytest.raises(RuntimeError) as e:
                await device.client.send_command(1, b"lost")
            assert str(e.value) == "Failed to send command to TCP server: No active connection"
            with device.lock:
                made = list(device.connections)
            for conn in made:
                assert await asyncio.to_thread(device.closed_by_client, conn)
        if neighbour == "later":
            assert await device.start(OTHER) == ()
        elif other is not None:
            assert await other == ()
        if kind == "PyTcpClient" and neighbour != "later":
            # The connection the other start uses stays.
            assert await device.client.send_command(2, b"ok") == 2
        # The watch: the other start hears frame after frame, the given-up one nothing.
        await callback.wait(OTHER, callback.count(OTHER) + WATCH)
        assert callback.after_give_up(GIVEN_UP) == 0
    finally:
        callback.release.set()
        await device.close()
        sdk.set_msg_resp_callback(None)
