"""A caller's cancellation never cuts a frame on the wire: for every writer of the SDK, writes
cancelled before their first byte, at it, in the middle of their buffer and while queued behind
another, over a pseudo-terminal whose other end does not read (or a loopback peer that does not),
checked frame by frame (header, length, check value) on the device's side once it reads again."""
import asyncio
import logging
import os
import select
import socket
import struct
import termios
import time
import tty
import weakref
import zlib

import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import orvik, tutel
from support.connection_support import ConnectionEnds, client_socket, socket_links
from support.kit_frames import load_pb2
from support.port_support import hang_up
from support.tty_support import waiting_input
from sim_hand import crc16
from support.wait_support import WAIT

PROMPTLY = WAIT  # bound of every wait on an event: a loaded machine takes seconds for what takes a moment
# How long the device's end stays quiet before the test wakes the writers waiting for room.
QUIET = 0.1


def wait_until(condition, what):
    deadline = time.monotonic() + PROMPTLY
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


class Terminal:
    """A raw pseudo-terminal pair: the SDK opens `path`; the test keeps its own descriptor of the
    same end to fill the terminal, and reads the device's end.

    The kernel holds a terminal's output in buffers it allocates up to a limit; once there, a
    write takes what room is left in the last buffer. So after filling the terminal and then
    reading one buffer's worth, exactly `room` more bytes are taken before a write stops."""

    def __init__(self):
        self.device, self.own = os.openpty()
        tty.setraw(self.device)
        tty.setraw(self.own)
        os.set_blocking(self.own, False)  # this description only, not the SDK's
        self.path = os.ttyname(self.own)
        self.filler = 0

    def _fill(self, limit=None):
        n = 0
        while limit is None or n < limit:
            try:
                os.write(self.own, b"\xee")
            except BlockingIOError:
                break
            n += 1
        self.filler += n
        return n

    def _free_one_buffer(self):
        data = os.read(self.device, 512)
        assert data == b"\xee" * len(data)
        self.filler -= len(data)
        # The kernel moves as much from its first buffer to the line discipline, and frees it.
        self._wait_until_line_discipline_full()

    def line_discipline_is_full(self):
        return waiting_input(self.device) >= 4095

    def _wait_until_line_discipline_full(self):
        wait_until(self.line_discipline_is_full, "the line discipline never filled")

    def full(self):
        """Whether the terminal takes nothing more: the line discipline holds all it can and the
        buffers have no room. Nobody reads the device's end, so it stays so."""
        return self.line_discipline_is_full() and not select.select([], [self.own], [], 0)[1]

    def wake_writers(self):
        """Stops the output and resumes it, which wakes every writer waiting for room to write."""
        termios.tcflow(self.own, termios.TCOOFF)
        termios.tcflow(self.own, termios.TCOON)

    def leave_room(self, room):
        self._fill()
        self._wait_until_line_discipline_full()
        self._fill()
        self._free_one_buffer()
        fresh = self._fill()
        assert fresh > room
        self._free_one_buffer()
        assert self._fill(fresh - room) == fresh - room

    def read_all(self, until, timeout=60.0):
        """Everything the SDK wrote once the test's filler is skipped, read until `until(data)`.

        Reading frees room late too: the kernel moves what waits in its buffers on to the line
        discipline on a worker of its own, and that room wakes no writer already waiting for it. A
        writer that went back to wait just before would wait for ever, the rest of its frame and
        every frame behind it unwritten (a stuck writer, not a slow one): so whenever the line has
        been quiet for a moment, the writers are woken."""
        data = b""
        deadline = time.monotonic() + timeout
        while not until(data[self.filler:] if len(data) >= self.filler else b""):
            left = deadline - time.monotonic()
            assert left > 0, data[self.filler:][:256].hex()
            if select.select([self.device], [], [], min(left, QUIET))[0]:
                data += os.read(self.device, 65536)
            else:
                self.wake_writers()
        assert data[:self.filler] == b"\xee" * self.filler
        return data[self.filler:]

    def close(self, loop):
        """The device goes away; returns once what the SDK does at it is done: the end of its read
        loop, if `loop`, or else its holder's letting go of the port. Off any loop."""
        hang_up(self.device, self.own, loop)


# ---- frames as the device reads them ---------------------------------------------------------

def record(i, size):
    """A record of `size` bytes that says which it is: "WHOLE", index, length, body, CRC-32. Byte k
    of the body is i + k modulo 256, cut from repeats of 0..255 (the TCP tests' records are 16 MiB)."""
    n, start = size - 17, i & 0xFF
    body = (bytes(range(256)) * (n // 256 + 2))[start:start + n]
    head = b"WHOLE" + struct.pack("<II", i, len(body))
    return head + body + struct.pack("<I", zlib.crc32(head + body))


def check(condition, message):
    """An assertion whose report is `message` alone: the bytes read may be megabytes."""
    if not condition:
        raise AssertionError(message)


def split_records(data):
    out = []
    while data:
        check(data[:5] == b"WHOLE"[:len(data)], f"no record starts at {data[:16].hex()}")
        check(len(data) >= 13, "a record cut in its header")
        i, n = struct.unpack_from("<II", data, 5)
        total = 17 + n
        check(len(data) >= total, f"record {i} cut at {len(data)} of {total} bytes")
        check(struct.unpack_from("<I", data, 13 + n)[0] == zlib.crc32(data[:13 + n]), f"record {i} damaged")
        out.append(data[:total])
        data = data[total:]
    return out


def split_kit_frames(data):
    out = []
    while data:
        check(data[:6] == b"QXVT\x02\x0c"[:len(data)], f"no kit frame starts at {data[:16].hex()}")
        check(len(data) >= 8, "a kit frame cut in its header")
        total = 13 + struct.unpack_from("<H", data, 6)[0]
        check(len(data) >= total, f"kit frame cut at {len(data)} of {total} bytes")
        check(struct.unpack_from("<H", data, total - 2)[0] == crc16(data[:total - 2]), "kit frame damaged")
        out.append(data[:total])
        data = data[total:]
    return out


def split_rtu_requests(data):
    out = []
    while data:
        check(len(data) >= 7, "a request cut in its header")
        check(data[0] == 1 and data[1] in (3, 4, 6, 16), f"no request starts at {data[:16].hex()}")
        total = 9 + data[6] if data[1] == 16 else 8
        check(len(data) >= total, f"request cut at {len(data)} of {total} bytes")
        check(struct.unpack_from("<H", data, total - 2)[0] == crc16(data[:total - 2]), "request damaged")
        out.append(data[:total])
        data = data[total:]
    return out


def count_of(split):
    def count(data):
        try:
            return len(split(data))
        except AssertionError:
            return -1  # still cut: wait for more
    return count


# ---- the writers ------------------------------------------------------------------------------
# Each writer: start(terminal), send(i) -> the call's future, split(wire) -> the frames whole and
# in order (failing on a cut or damaged one), ident(frame) -> which call wrote it, and `loop`:
# whether a read loop holds the port.

class StreamWriter:
    """PySerialStream.write_data with records of 61 bytes."""
    size = 61
    loop = True  # a read loop holds the port
    split = staticmethod(split_records)

    async def start(self, terminal):
        self.stream = sdk.PySerialStream(terminal.path, 115200)
        assert await self.stream.start_data_stream(sdk.MessageParser("w", sdk.MsgType.Tutel)) == ()

    def send(self, i):
        return self.stream.write_data(record(i, self.size))

    @staticmethod
    def ident(frame):
        return frame


class KitWriter:
    """PyTutelDevice's requests: get_device_info, a frame of 17 bytes; its id tells the call."""
    size = 17
    loop = True
    split = staticmethod(split_kit_frames)

    async def start(self, terminal):
        self.device = tutel.PyTutelDevice(terminal.path, 115200)
        assert await self.device.start_data_stream(sdk.MessageParser("k", sdk.MsgType.Tutel)) == ()

    def send(self, i):
        return self.device.get_device_info()

    @staticmethod
    def ident(frame):
        return load_pb2()[0].AppSensor.FromString(frame[11:-2]).msg_id


class ModbusWriter:
    """A hand client's Modbus request: reboot, a write of one register (8 bytes) nobody answers."""
    size = 8
    loop = False  # the client holds the port until it is freed, and writes no record as it lets go
    split = staticmethod(split_rtu_requests)

    async def start(self, terminal):
        self.client = orvik.PyModbusClient(terminal.path, 115200, 1)

    def send(self, i):
        return self.client.reboot(1)

    ident = None  # every request is the same


WRITERS = [StreamWriter, KitWriter, ModbusWriter]
# Where the first write stands when its caller cancels: the room the terminal has left for it.
WHERE = {"before the first byte": 0, "at the first byte": 1, "mid-buffer": None}


def sdk_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name.startswith("vexa_device_sdk") and r.levelno >= logging.ERROR]


async def ended(call):
    """Waits for a call that is not cancelled; its outcome does not matter (nobody answers)."""
    try:
        await asyncio.wait_for(asyncio.shield(call), PROMPTLY)
    except asyncio.TimeoutError:
        call.cancel()
    except Exception:  # noqa: BLE001 - a request without a reply fails, as it should
        pass


async def until_released(futures, but=0):
    """Waits until the SDK has let go of every future in `futures` (the caller's list, emptied
    here) but `but` of them: their operations have taken in their cancellation and ended."""
    refs = [weakref.ref(f) for f in futures]
    futures.clear()
    deadline = time.monotonic() + PROMPTLY
    while sum(r() is not None for r in refs) > but:
        assert time.monotonic() < deadline, "a cancelled operation never ended"
        await asyncio.sleep(0.001)


def consecutive(idents):
    return idents == list(range(idents[0], idents[0] + len(idents)))


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("writer_class", WRITERS, ids=lambda w: w.__name__)
async def test_a_cancelled_write_reaches_the_wire_whole_or_not_at_all(writer_class, where, caplog):
    terminal = Terminal()
    writer = writer_class()
    try:
        await writer.start(terminal)
        room = WHERE[where] if WHERE[where] is not None else writer.size // 2
        terminal.leave_room(room)
        # The first write takes the room and waits for the rest; two more wait in the writer's line.
        calls = [writer.send(i) for i in range(3)]
        await asyncio.sleep(0)
        for call in calls:
            call.cancel()
        # Settled at once, without waiting for the rest of the write.
        for call in calls:
            with pytest.raises(asyncio.CancelledError):
                await call
        # The device reads again only once the writes that had not begun have ended.
        not_begun = calls[1:] if room else calls[:]
        del calls, call
        await until_released(not_begun)
        # A write made afterwards goes out after the cancelled ones.
        last = writer.send(3)
        expected = 2 if room else 1
        wire = await asyncio.to_thread(terminal.read_all, lambda d: count_of(writer.split)(d) >= expected)
        await ended(last)
        frames = writer.split(wire)
        # Begun, the first write went out whole; not begun, not at all; the queued ones never.
        assert len(frames) == expected, wire[:256].hex()
        if writer.ident is not None:
            idents = [writer.ident(f) for f in frames]
            if writer_class is StreamWriter:
                assert idents == ([record(0, 61), record(3, 61)] if room else [record(3, 61)])
            elif room:
                assert idents[1] - idents[0] == 3  # the three calls took ids; two never went out
        assert sdk_errors(caplog) == []
    finally:
        del writer
        await asyncio.to_thread(terminal.close, writer_class.loop)


# ---- a flood of cancelled requests -------------------------------------------------------------
# Two thousand requests made at once to a device that has stopped reading, far more than its
# terminal holds, then all cancelled while one of them stands cut in the middle of its frame: what
# a caller that gives up on a stuck device does with everything it had queued. The line has stopped
# taking bytes, so the cut frame is either given up (what the port still held of it dropped, the
# piece already on the line left there) or, if the device reads again before the port gives it
# up, goes on to its end: which of the two depends on how long the SDK takes to let go of the
# others, and both are sound. Nothing else is ever cut, and the writes that had not begun never go.

def through_a_cut(split, data, longest=512):
    """The frames of `data`, the last one whole: (the frames before the piece of a cut frame, that
    piece, the frames after it), the piece empty and nothing after it when no frame was cut. At
    most one is, and the one frame after it is the last. Frames need not be of one size (a kit
    request's id takes a byte more from 128 on): each is found by its own header and check, the
    last one within the `longest` bytes at the end."""
    try:
        return split(data), b"", []
    except AssertionError:
        pass
    last_at = next((at for at in range(len(data) - 1, max(-1, len(data) - longest - 1), -1)
                    if is_one_frame(split, data[at:])), None)
    check(last_at is not None, f"{len(data)} bytes end in no whole frame")
    # The whole frames from the start, one at a time (the splitters check a whole buffer, and read
    # over and over as bytes come, a buffer of frames costs its square): the piece is where none is.
    before, at = [], 0
    while at < last_at:
        size = next((n for n in range(1, min(longest, last_at - at) + 1) if is_one_frame(split, data[at:at + n])),
                    None)
        if size is None:
            break
        before.append(data[at:at + size])
        at += size
    # A piece of one frame, shorter than the last (no frame is longer than a later one).
    check(last_at - at < len(data) - last_at, f"{last_at - at} bytes between the frames are no piece of one")
    return before, data[at:last_at], split(data[last_at:])


def is_one_frame(split, data):
    try:
        return len(split(data)) == 1
    except AssertionError:
        return False


@pytest.mark.parametrize("writer_class", [StreamWriter, KitWriter], ids=lambda w: w.__name__)
async def test_a_flood_of_cancelled_requests_cuts_no_frame_but_the_stuck_one(writer_class, caplog):
    terminal = Terminal()
    writer = writer_class()
    try:
        await writer.start(terminal)
        calls = [writer.send(i) for i in range(2000)]  # far more than the terminal holds
        assert not calls[-1].done()
        # Writes go on until the terminal is full; then one stands cut, the rest wait behind it.
        # Linux moves what was written on to the line discipline on a worker of its own, and the
        # room that frees, coming late, wakes no writer already waiting for room: so once the line
        # discipline is full (nothing moves any more, and so no room comes), the writer is woken
        # until it has taken all the room there is.
        deadline = time.monotonic() + PROMPTLY
        while not terminal.full():
            assert time.monotonic() < deadline, "the terminal never filled"
            if terminal.line_discipline_is_full():
                terminal.wake_writers()
            await asyncio.sleep(0.001)
        for call in calls:
            call.cancel()
        del call
        # The device reads again only once the writes that had not begun have ended: all but
        # the cut one, if it still stands (those done before are let go already).
        await until_released(calls, but=1)
        marker = writer.send(2000)

        def through_marker(data):
            try:
                before, _, after = through_a_cut(writer.split, data)
            except AssertionError:
                return False
            frames = before + after
            if not frames:
                return False
            if writer_class is StreamWriter:
                return frames[-1] == record(2000, 61)
            return writer.ident(frames[-1]) == writer.ident(frames[0]) + 2000
        wire = await asyncio.to_thread(terminal.read_all, through_marker)
        await ended(marker)
        before, piece, after = through_a_cut(writer.split, wire)
        frames = before + after
        idents = [writer.ident(f) for f in frames]
        if writer_class is StreamWriter:
            indices = [struct.unpack_from("<I", f, 5)[0] for f in frames]
            # In call order: those before the cut (the last of them whole), then the marker.
            assert indices[:-1] == list(range(len(indices) - 1)) and indices[-1] == 2000
            # A piece is the start of the frame of the call after the last whole one.
            assert piece == record(len(indices) - 1, 61)[:len(piece)]
        else:
            assert consecutive(idents[:-1]) and idents[-1] == idents[0] + 2000
            # A piece is the start of a frame of the same request (its header), the call's own
            # id past it.
            assert piece[:8] == frames[-1][:min(8, len(piece))]
        assert len(frames) < 2000
        assert sdk_errors(caplog) == []
    finally:
        del writer
        await asyncio.to_thread(terminal.close, writer_class.loop)


# ---- TCP: a loopback peer that stops reading ----------------------------------------------------

class TcpPeer:
    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]

    def accept(self):
        self.server.settimeout(PROMPTLY)
        self.conn, _ = self.server.accept()
        self.client_end = client_socket(self.conn)

    def wait_for_the_first_bytes(self):
        """Returns once bytes of the client have reached this side, left unread. Off any loop."""
        assert select.select([self.conn], [], [], PROMPTLY)[0], "nothing reached the peer"

    def read_until(self, until, timeout=60.0):
        # Grown in place: the small receive buffer hands over megabytes a few kilobytes at a time,
        # and joining them into a new bytes object each time costs time that grows with the square.
        data = bytearray()
        self.conn.settimeout(timeout)
        while not until(data):
            chunk = self.conn.recv(1 << 20)
            assert chunk, data[-64:].hex()
            data += chunk
        return bytes(data)

    def close(self):
        """Ends the connection from this side and returns once the client has written the record of
        its end, its last act: no record of it reaches a later test. The record must find the
        client's socket closed already. Off any loop."""
        try:
            with ConnectionEnds(lambda: self.client_end not in socket_links()) as ends:
                self.conn.shutdown(socket.SHUT_WR)
                self.conn.settimeout(WAIT)
                while self.conn.recv(1 << 20):  # what the client sent, up to its end of stream
                    pass
                assert ends.wait() == [("WARNING", "Connection closed by peer.", True)], \
                    "the record of the end, and whether the client's socket was closed when it was written"
        finally:
            self.conn.close()
            self.server.close()


@pytest.mark.parametrize("where", ["mid-buffer", "queued"])
async def test_a_cancelled_tcp_command_reaches_the_peer_whole_or_not_at_all(where, caplog):
    peer = TcpPeer()
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    try:
        started = asyncio.ensure_future(client.start_data_stream(sdk.MessageParser("t", sdk.MsgType.Tutel)))
        await asyncio.to_thread(peer.accept)
        assert await started == ()
        # Far more than the socket buffers hold: the first command stops in its middle, and its
        # caller cancels only once its first bytes are on the wire.
        big = 16 << 20
        calls = [client.send_command(i, record(i, big)) for i in range(3 if where == "queued" else 1)]
        await asyncio.to_thread(peer.wait_for_the_first_bytes)
        for call in calls:
            call.cancel()
        for call in calls:
            with pytest.raises(asyncio.CancelledError):
                await call
        queued = calls[1:]
        del calls, call
        await until_released(queued)
        last = client.send_command(7, record(7, 61))
        wire = await asyncio.to_thread(peer.read_until, lambda d: d.endswith(record(7, 61)))
        assert await asyncio.wait_for(last, PROMPTLY) == 7
        # Begun, the first command went out whole; the queued ones never.
        assert split_records(wire) == [record(0, big), record(7, 61)]
        assert sdk_errors(caplog) == []
    finally:
        del client
        await asyncio.to_thread(peer.close)
