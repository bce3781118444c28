"""PyTcpClient against a peer on loopback written here with asyncio: the class, its argument errors
and the addresses it takes, commands written exactly as given, replies sent in odd pieces reaching
the message callback, a peer that closes and a client that connects again, a refused port, IPv6 on
::1; each message reaching a parser once however often it is started on a connection; a command
sent right after the start (and, beside it, a serial stream's write) served once connected; and
PyTcpStream, which only the test-only probe extension can make; an ended connection (end of
stream, read error) closed by the client.

The connect time-out and the read records of a large read are the C++ tests' (utils_tcp_client_test)."""
import asyncio
import logging
import socket
import struct

import pytest

import vexa_device_sdk as sdk
import vexa_bridge_probe as probe
from support.connection_support import ConnectionEnds, TARGET, client_socket, ends_of_connections, socket_links
from support.kit_frames import dongle_app as dongle, dongle_app_json as text, load_pb2
from support.log_support import kept
from support.loop_support import cancel_at_once, cancel_from_another_thread, cancel_threadsafe, give_up_at_once
from support.port_support import Pty
from support.wait_support import WAIT

# A logger's level is read at its first record: enabled before any record of the client.
logging.getLogger(TARGET).setLevel(logging.DEBUG)
logging.getLogger("vexa_device_sdk.python.py_tcp_client").setLevel(logging.DEBUG)


@pytest.fixture(scope="module")
def pb2():
    return load_pb2()[0]


# How the peer ends a connection, and the client's record of each ending.
ENDINGS = {
    "end of stream": "Connection closed by peer.",
    "close": "Connection closed by peer.",
    # A close with a zero linger time resets the connection: the client's read fails.
    "read error": "Failed to read: Connection reset by peer (os error 104)",
}


class Peer:
    """An asyncio server on one loopback address; connections queue up to be taken by the test.

    The client writes the record of a connection's end last, from a worker, once it has closed its
    socket. Every connection is ended through `end`, one at a time, each waiting for its record:
    so each record is known to be its own connection's, and is checked as it is written to find
    that connection's socket (the client's end of it, noted at the accept) closed. Closing the peer
    ends every connection still open the same way: a test that ended without waiting for the
    records could find them among its successor's."""

    async def start(self, host="127.0.0.1"):
        self.connections = asyncio.Queue()
        self.made = {}  # the client's socket of every connection, taken by the test or not, by the peer's writer
        self.ended = []  # the writers of the connections ended, in order
        self.ending = asyncio.Lock()
        # At each record: which sockets of this process are open.
        self.ends = ConnectionEnds(socket_links).__enter__()

        def accepted(reader, writer):
            self.made[writer] = client_socket(writer.get_extra_info("socket"))
            self.connections.put_nowait((reader, writer))
        try:
            self.server = await asyncio.start_server(accepted, host, 0)
        except OSError:
            self.ends.__exit__()
            raise
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def accept(self):
        return await asyncio.wait_for(self.connections.get(), WAIT)

    async def end(self, writer, ending="end of stream"):
        """Ends the connection of `writer` from this side as `ending` (a key of ENDINGS) says and
        waits for the client's record of it; returns the record as (level name, text)."""
        own = self.made[writer]
        async with self.ending:
            if ending == "end of stream":
                writer.write_eof()
            else:
                if ending == "read error":
                    writer.get_extra_info("socket").setsockopt(
                        socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.close()
            self.ended.append(writer)
            ends = await asyncio.to_thread(self.ends.wait, count=len(self.ended))
            level, text, open_then = ends[len(self.ended) - 1]
        assert own not in open_then, \
            f"the client wrote {text!r} while the socket of that connection ({own}) was still open"
        return level, text

    async def close(self):
        self.server.close()
        await self.server.wait_closed()
        try:
            for writer in self.made:
                if writer not in self.ended:
                    await self.end(writer)
            ends = self.ends.list()
            assert len(ends) == len(self.made), f"{len(self.made)} connections ended, and the client recorded {ends}"
        finally:
            self.ends.__exit__()
            for writer in self.made:
                writer.close()


async def send_in_pieces(writer, data, sizes=(1, 6, 13, 3, 17, 2, 29)):
    """`data` in pieces of the given sizes, round and round, each written and drained on its own."""
    at, i = 0, 0
    while at < len(data):
        n = sizes[i % len(sizes)]
        writer.write(data[at:at + n])
        await writer.drain()
        at, i = at + n, i + 1


async def connected(peer, device="dev"):
    """A client connected to `peer`, the parser it feeds (for `device`), and the peer's end."""
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    parser = sdk.MessageParser(device, sdk.MsgType.Tutel)
    assert await client.start_data_stream(py_parser=parser) == ()
    reader, writer = await peer.accept()
    return client, parser, reader, writer


@pytest.fixture
async def peer():
    p = await Peer().start()
    yield p
    await p.close()


@pytest.fixture
def records():
    """The client's log records as (level name, text), and a way to wait for one."""
    with kept(TARGET, fields=("levelname", "message")) as handler:
        async def wait_for(entry):
            assert await asyncio.to_thread(handler.wait, lambda got: entry in got), \
                f"no record {entry} among {handler.list()}"
        yield handler.items, wait_for


def test_class_shape():
    assert sdk.PyTcpClient.__text_signature__ == "(addr, port)"
    assert sdk.PyTcpClient.send_command.__text_signature__ == "($self, msg_id, data)"
    assert sdk.PyTcpClient.start_data_stream.__text_signature__ == "($self, py_parser)"
    with pytest.raises(TypeError) as e:
        sdk.PyTcpStream()
    assert str(e.value) == "No constructor defined for PyTcpStream"


@pytest.mark.parametrize("addr, taken", [
    ("127.0.0.1", True), ("0.0.0.0", True), ("255.255.255.255", True), ("::1", True), ("::", True),
    ("2001:db8::8a2e:370:7334", True), ("::ffff:192.168.0.1", True), ("FE80:0:0:0:0:0:0:1", True),
    ("localhost", False), ("example.com", False), ("127.0.0.1:8080", False), ("[::1]", False),
    ("[::1]:8080", False), ("fe80::1%lo", False), ("127.0.0.01", False), ("127.1", False),
    ("256.1.1.1", False), (" 127.0.0.1", False), ("", False), ("1::2::3", False),
])
def test_address_literals(addr, taken):
    if taken:
        assert isinstance(sdk.PyTcpClient(addr, 8080), sdk.PyTcpClient)
        return
    with pytest.raises(ValueError) as e:
        sdk.PyTcpClient(addr, 8080)
    assert str(e.value) == f"not an IP address literal: '{addr}'"


async def test_argument_errors():
    client = sdk.PyTcpClient("127.0.0.1", 9)
    cases = [
        (lambda: sdk.PyTcpClient(1, 80), TypeError, "argument 'addr': 'int' object cannot be converted to 'str'"),
        (lambda: sdk.PyTcpClient("::1", "80"), TypeError,
         "argument 'port': 'str' object cannot be interpreted as an integer"),
        (lambda: sdk.PyTcpClient("::1", 65536), OverflowError, "out of range integral type conversion attempted"),
        (lambda: sdk.PyTcpClient("::1", -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: client.send_command(7, bytearray(b"x")), TypeError,
         "argument 'data': 'bytearray' object cannot be converted to 'bytes'"),
        (lambda: client.send_command(7, "x"), TypeError, "argument 'data': 'str' object cannot be converted to 'bytes'"),
        (lambda: client.send_command(2**32, b""), OverflowError, "out of range integral type conversion attempted"),
        (lambda: client.send_command("7", b""), TypeError,
         "argument 'msg_id': 'str' object cannot be interpreted as an integer"),
        (lambda: client.start_data_stream(b"parser"), TypeError,
         "argument 'py_parser': 'bytes' object cannot be converted to 'MessageParser'"),
        (lambda: client.start_data_stream(), TypeError,
         "PyTcpClient.start_data_stream() missing 1 required positional argument: 'py_parser'"),
    ]
    for call, error_type, error in cases:
        with pytest.raises(error_type) as e:
            call()
        assert str(e.value) == error
    with pytest.raises(OverflowError):  # the interpreter's own text for a negative id
        client.send_command(-1, b"")


def test_calls_need_a_running_loop():
    client = sdk.PyTcpClient("127.0.0.1", 9)
    for call in (lambda: client.send_command(1, b""), lambda: client.start_data_stream(sdk.MessageParser("d", sdk.MsgType.Tutel))):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


async def test_send_without_connection():
    with pytest.raises(RuntimeError) as e:
        await sdk.PyTcpClient("127.0.0.1", 9).send_command(1, b"\x01")
    assert str(e.value) == "Failed to send command to TCP server: No active connection"


async def test_commands_are_written_exactly_as_given(peer):
    client, _, reader, _ = await connected(peer)
    assert await client.send_command(4294967295, b"\x01\x02") == 4294967295
    assert await reader.readexactly(2) == b"\x01\x02"
    # Nothing at all for empty data: the next bytes the peer reads are the next command's.
    assert await client.send_command(7, b"") == 7
    # Calls made together are written whole, in call order, whichever is awaited first.
    pending = [client.send_command(msg_id=i, data=bytes([i]) * (i + 1)) for i in range(8, 12)]
    assert [await p for p in reversed(pending)] == [11, 10, 9, 8]
    assert await reader.readexactly(9 + 10 + 11 + 12) == b"".join(bytes([i]) * (i + 1) for i in range(8, 12))


# A call through the object made right after its start, both awaited together, is served once the
# start has opened its port or connection: the device gets the bytes.
async def serial_start_then_write():
    pty = Pty()
    try:
        stream = sdk.PySerialStream(pty.path, 115200)
        assert await asyncio.gather(stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel)),
                                    stream.write_data(b"hello")) == [(), ()]
        assert pty.received(5) == b"hello"
    finally:
        await asyncio.to_thread(pty.close)


async def tcp_start_then_send(peer):
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    assert await asyncio.gather(client.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel)),
                                client.send_command(3, b"hello")) == [(), 3]
    reader, _ = await peer.accept()
    assert await reader.readexactly(5) == b"hello"


@pytest.mark.parametrize("call", ["PySerialStream.write_data", "PyTcpClient.send_command"])
async def test_a_call_made_right_after_a_start_is_served_after_it(peer, call):
    if call == "PySerialStream.write_data":
        await serial_start_then_write()
    else:
        await tcp_start_then_send(peer)


@pytest.mark.parametrize("give_up", [cancel_at_once, give_up_at_once, cancel_from_another_thread, cancel_threadsafe])
async def test_a_cancelled_start_leaves_no_connection(peer, pb2, deliveries, give_up):
    calls, wait_for = deliveries
    client = sdk.PyTcpClient("127.0.0.1", peer.port)
    parser = sdk.MessageParser("dev", sdk.MsgType.Tutel)
    await give_up(client.start_data_stream(parser))
    # Sent as soon as the give-up is seen, whenever the connect ends: there is no connection.
    with pytest.raises(RuntimeError) as e:
        await client.send_command(1, b"lost")
    assert str(e.value) == "Failed to send command to TCP server: No active connection"
    assert await client.start_data_stream(parser) == ()
    assert await client.send_command(2, b"ok") == 2
    # The connections in the order they were made: one the given-up start may have made, which
    # the client has closed without a byte or a record, then the live one.
    while True:
        reader, writer = await peer.accept()
        got = await asyncio.wait_for(reader.read(2), WAIT)
        if got == b"ok":
            break
        assert got == b""
        del peer.made[writer]
        writer.close()
    writer.write(dongle(pb2, 5))
    assert await wait_for(1) == [("dev", text(5))]
    assert calls == [("dev", text(5))]


async def test_replies_in_odd_pieces_reach_the_callback(peer, pb2, deliveries):
    calls, wait_for = deliveries
    client, parser, _, writer = await connected(peer, "tcp-dev")
    await send_in_pieces(writer, b"".join(dongle(pb2, i) for i in range(1, 30)))
    assert await wait_for(29) == [("tcp-dev", text(i)) for i in range(1, 30)]
    # The client object may go: its connection goes on until the peer closes it.
    del client, parser
    writer.write(dongle(pb2, 30))
    assert (await wait_for(30))[-1] == ("tcp-dev", text(30))


async def test_peer_close_then_a_new_connection(peer, pb2, deliveries, records):
    calls, wait_for = deliveries
    got, _ = records
    client, parser, _, writer = await connected(peer)
    writer.write(dongle(pb2, 1) + dongle(pb2, 99)[:7])  # and half a frame that never ends
    await wait_for(1)
    # Written once the connection has left the client.
    assert await peer.end(writer, "close") == ("WARNING", "Connection closed by peer.")
    with pytest.raises(RuntimeError) as e:
        await client.send_command(5, b"x")
    assert str(e.value) == "Failed to send command to TCP server: No active connection"

    assert await client.start_data_stream(parser) == ()
    reader, writer = await peer.accept()
    writer.write(dongle(pb2, 2))
    assert await wait_for(2) == [("dev", text(1)), ("dev", text(2))]
    assert await client.send_command(6, b"y") == 6
    assert await reader.readexactly(1) == b"y"
    at = f"127.0.0.1:{peer.port}"
    info = [t for level, t in got if level == "INFO"]
    assert info == ["tcp data stream subscribe", "Connecting to " + at, "Connected to " + at] * 2
    assert ("WARNING", "Connection already exists.") not in got


async def test_second_start_on_a_live_connection_reuses_it(peer, pb2, deliveries, records):
    calls, wait_for = deliveries
    got, wait_for_record = records
    client, parser, _, writer = await connected(peer)
    assert await client.start_data_stream(parser) == ()
    # A worker's record reaches logging on its own line, after the start may have resolved.
    await wait_for_record(("WARNING", "Connection already exists."))
    assert got.count(("WARNING", "Connection already exists.")) == 1
    assert peer.connections.empty()
    writer.write(dongle(pb2, 4))
    assert (await wait_for(1))[0] == ("dev", text(4))


@pytest.mark.parametrize("ending", ["end of stream", "read error"])
async def test_an_ended_connection_is_closed_by_the_client(peer, records, ending):
    got, _ = records
    client, _, reader, writer = await connected(peer)
    # The record must find the client's socket closed (peer.end looks as it is written). When its
    # end of the stream reaches the peer is the kernel's business, so the peer's side is looked at
    # after the record.
    assert await peer.end(writer, ending) == ("WARNING", ENDINGS[ending])
    if ending == "end of stream":
        assert await asyncio.wait_for(reader.read(), WAIT) == b""  # the client's end of stream
    with pytest.raises(RuntimeError) as e:
        await client.send_command(5, b"x")
    assert str(e.value) == "Failed to send command to TCP server: No active connection"
    assert ends_of_connections(got) == [("WARNING", ENDINGS[ending])]


async def test_refused_port():
    with socket.socket() as s:  # bound and never listening: nothing answers on its port
        s.bind(("127.0.0.1", 0))
        client = sdk.PyTcpClient("127.0.0.1", s.getsockname()[1])
        with pytest.raises(RuntimeError) as e:
            await client.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel))
    assert str(e.value) == "Failed to connect to TCP server: Connection refused (os error 111)"


async def test_ipv6_loopback(pb2, deliveries, records):
    calls, wait_for = deliveries
    got, _ = records
    try:
        peer = await Peer().start("::1")
    except OSError:
        pytest.skip("no IPv6 loopback address here")
    try:
        client = sdk.PyTcpClient("::1", peer.port)
        assert await client.start_data_stream(sdk.MessageParser("v6", sdk.MsgType.Tutel)) == ()
        reader, writer = await peer.accept()
        assert await client.send_command(3, b"abc") == 3
        assert await reader.readexactly(3) == b"abc"
        writer.write(dongle(pb2, 9))
        assert await wait_for(1) == [("v6", text(9))]
        assert ("INFO", f"Connecting to ::1:{peer.port}") in got
    finally:
        await peer.close()


# The probe's MessageStream reads the parser's own channel, which ends once every copy of the
# parser is gone: each message is then counted for good.
async def test_each_message_reaches_the_parser_once(peer, pb2):
    client = probe.PyTcpClient("127.0.0.1", peer.port)
    parser, stream = probe.parser_with_stream("dev", int(sdk.MsgType.Tutel))
    for _ in range(3):
        assert await client.start_data_stream(parser) == ()
    _, writer = await peer.accept()
    await send_in_pieces(writer, b"".join(dongle(pb2, i) for i in range(1, 6)))
    await peer.end(writer, "close")
    del parser, client
    ids = []
    with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
        async for item in stream:
            ids.append(item)
    assert ids == [('{"Tutel":%s}' % text(i)).encode() for i in range(1, 6)]


async def test_tcp_stream_iteration():
    with kept("vexa_device_sdk.python.py_tcp_client", fields=("levelname", "message")) as handler:
        stream = probe.tcp_stream_of([b"\x01\x02", b"\xff"], 16)
        assert stream.__aiter__() is stream
        assert await stream.__anext__() == b"\x01\x02"
        assert await stream.__anext__() == b"\xff"
    # Written before the value is handed over, so both are in by now.
    assert handler.list() == [("DEBUG", "Received data: [1, 2]"), ("DEBUG", "Received data: [255]")]
    for _ in range(2):  # the end is told again to every later call
        with pytest.raises(RuntimeError) as e:
            await stream.__anext__()
        assert str(e.value) == "Stream ended unexpectedly"


async def test_tcp_stream_lost_chunks_then_the_oldest_held():
    stream = probe.tcp_stream_of([bytes([i]) for i in range(5)], 2)
    with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
        await stream.__anext__()
    # Calls made together take the chunks in call order.
    assert await asyncio.gather(stream.__anext__(), stream.__anext__()) == [b"\x03", b"\x04"]


async def test_frames_held_when_the_peer_closes_are_delivered_and_the_rest_counted(peer, pb2, deliveries):
    calls, wait_for = deliveries
    held = bytearray(dongle(pb2, 1))
    held[7] += 1  # its length says 256 bytes more than it has: it holds what follows
    cut = dongle(pb2, 4)[:9]
    parser_records = "vexa_device_sdk.proto.msg_parser"
    with kept(parser_records, fields=("levelname", "message")) as records:
        client, parser, _, writer = await connected(peer)
        await send_in_pieces(writer, bytes(held) + dongle(pb2, 2) + dongle(pb2, 3) + cut)
        assert await peer.end(writer) == ("WARNING", "Connection closed by peer.")
        assert await wait_for(2) == [("dev", text(2)), ("dev", text(3))]
        record = ("WARNING", f"End of stream, dropped {len(held) + len(cut)} held bytes that made no frame")
        await records.until(lambda got: record in got, "the parser's record of the bytes it dropped")
        assert [r for r in records.list() if r[0] in ("WARNING", "ERROR")] == [record]
