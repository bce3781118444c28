"""PySerialStream on pseudo-terminal pairs: the class and its argument errors, a stream feeding a
parser whose messages reach the message callback, writes before and after a start and of every
kind of byte sequence, the refused second open, a device that goes away and comes back, and the
port let go of when the read loop ends (at the end of the stream and on a read error).

Every test's device goes away at its end; where a read loop holds the port, the test waits for the
loop's last record, and each end record must find the port free as it is written."""
import asyncio
import json
import os

import pytest

import vexa_device_sdk as sdk
from support.kit_frames import dongle_app as dongle, dongle_app_json as text, load_pb2
from support.loop_support import cancel_at_once, cancel_from_another_thread, cancel_threadsafe, give_up_at_once
from support.log_support import kept
from support.port_support import Pty
from support.tty_support import waiting_input
from support.wait_support import until

MsgType = sdk.MsgType
# The loggers of the port and of the stream.
SERIAL, PY_SERIAL = "vexa_device_sdk.serial.serialport", "vexa_device_sdk.python.py_serial"


@pytest.fixture(scope="module")
def pb2():
    return load_pb2()[0]


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


def test_class_shape():
    assert sdk.PySerialStream.__text_signature__ == "(port_name, baudrate)"
    assert sdk.PySerialStream.write_data.__text_signature__ == "($self, data)"
    assert sdk.PySerialStream.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert "PySerialStream" in sdk.__all__


@pytest.mark.parametrize("args, error_type, error", [
    ((1, 115200), TypeError, "argument 'port_name': 'int' object cannot be converted to 'str'"),
    (("/dev/x", "fast"), TypeError, "argument 'baudrate': 'str' object cannot be interpreted as an integer"),
    (("/dev/x", 4294967296), OverflowError, "out of range integral type conversion attempted"),
    (("/dev/x",), TypeError, "PySerialStream.__new__() missing 1 required positional argument: 'baudrate'"),
])
def test_constructor_argument_errors(args, error_type, error):
    with pytest.raises(error_type) as e:
        sdk.PySerialStream(*args)
    assert str(e.value) == error


async def test_a_port_that_does_not_exist_fails_at_the_start():
    stream = sdk.PySerialStream(port_name="/dev/vexa-no-such-port", baudrate=4294967295)
    assert await stream.write_data(b"\x01") == ()  # no start yet: nothing to wait for
    refused = "Failed to open serial port: could not open /dev/vexa-no-such-port: No such file or directory"
    # A write waits for the start called before it, and shares its failure: it has no port.
    outcomes = await asyncio.gather(stream.start_data_stream(sdk.MessageParser("dev", MsgType.Tutel)),
                                    stream.write_data(b"\x02"), return_exceptions=True)
    assert [(type(o), str(o)) for o in outcomes] == [(RuntimeError, refused)] * 2
    with pytest.raises(RuntimeError) as e:
        await stream.write_data(b"\x03")
    assert str(e.value) == refused


async def test_method_argument_errors(pty):
    stream = sdk.PySerialStream(pty.path, 115200)
    cases = [
        (lambda: stream.write_data("abc"), TypeError, "argument 'data': 'str' object cannot be converted to a list"),
        (lambda: stream.write_data([1, 256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: stream.write_data(None), TypeError, "argument 'data': 'NoneType' object cannot be converted to 'Sequence'"),
        (lambda: stream.start_data_stream(b"parser"), TypeError,
         "argument 'py_parser': 'bytes' object cannot be converted to 'MessageParser'"),
        (lambda: stream.start_data_stream(), TypeError,
         "PySerialStream.start_data_stream() missing 1 required positional argument: 'py_parser'"),
    ]
    for call, error_type, error in cases:
        with pytest.raises(error_type) as e:
            call()
        assert str(e.value) == error
    # Nothing was opened by the refused calls.
    assert await stream.start_data_stream(sdk.MessageParser("dev", MsgType.Tutel)) == ()


def test_start_needs_a_running_loop(pty):
    stream = sdk.PySerialStream(pty.path, 115200)
    with pytest.raises(RuntimeError, match="no running event loop"):
        stream.start_data_stream(sdk.MessageParser("dev", MsgType.Tutel))


async def test_stream_feeds_the_parser_and_reaches_the_callback(pty, pb2, deliveries):
    calls, wait_for = deliveries
    parser = sdk.MessageParser("serial-dev", MsgType.Tutel)
    # Half a frame fed from Python before the start is in the read loop's copy of the parser.
    first = dongle(pb2, 1)
    parser.receive_data(first[:6])
    stream = sdk.PySerialStream(pty.path, 115200)
    assert await stream.start_data_stream(py_parser=parser) == ()
    burst = first[6:] + b"".join(dongle(pb2, i) for i in range(2, 40))
    for i in range(0, len(burst), 37):  # odd chunks: frames split across reads and many in one
        os.write(pty.master, burst[i:i + 37])
    got = await wait_for(39)
    assert got == [("serial-dev", text(i)) for i in range(1, 40)]
    # Bytes fed from Python after the start reach the object's parser, which still holds its half
    # frame, and not the loop's copy; both send on the same channel.
    parser.receive_data(first[6:])
    assert (await wait_for(40))[-1] == ("serial-dev", text(1))


async def test_writes_of_every_kind_in_call_order(pty):
    stream = sdk.PySerialStream(pty.path, 115200)
    assert await stream.write_data(b"\x01\x02") == ()  # before any start: nothing is written
    assert await stream.start_data_stream(sdk.MessageParser("dev", MsgType.Tutel)) == ()
    assert pty.nothing_received()
    pending = [stream.write_data(b"\x10\x11"), stream.write_data(bytearray(b"\x12")),
               stream.write_data([0x13, 0, 255]), stream.write_data(data=b""), stream.write_data((7,))]
    # Awaited in the reverse order, and one not at all: the bytes keep the order of the calls.
    assert [await w for w in reversed(pending[1:])] == [()] * 4
    assert pty.received(7) == b"\x10\x11\x12\x13\x00\xff\x07"
    await asyncio.gather(*(stream.write_data([i]) for i in range(50)))
    assert pty.received(50) == bytes(range(50))


async def test_second_open_is_refused_while_the_first_stream_goes_on(pty, pb2, deliveries):
    calls, wait_for = deliveries
    parser = sdk.MessageParser("dev", MsgType.Tutel)
    stream = sdk.PySerialStream(pty.path, 115200)
    assert await stream.start_data_stream(parser) == ()
    refused = f"Failed to open serial port: could not open {pty.path}: port is already open"
    for other in (stream, sdk.PySerialStream(pty.path, 9600)):
        with pytest.raises(RuntimeError) as e:
            await other.start_data_stream(parser)
        assert str(e.value) == refused
    os.write(pty.master, dongle(pb2, 7))
    assert await wait_for(1) == [("dev", text(7))]
    assert await stream.write_data(b"ok") == ()
    assert pty.received(2) == b"ok"


# What owns a serial stream, and a write through it that puts bytes on the wire once it has a port.
OWNERS = {
    "stream": (sdk.PySerialStream, lambda owner: owner.write_data(b"\xa5\x01")),
    "kit": (sdk.tutel.PyTutelDevice, lambda owner: owner.get_dongle_info()),
}


@pytest.mark.parametrize("give_up", [cancel_at_once, give_up_at_once, cancel_from_another_thread, cancel_threadsafe])
@pytest.mark.parametrize("owner", OWNERS)
async def test_a_cancelled_start_leaves_nothing_behind(pty, pb2, deliveries, owner, give_up):
    calls, wait_for = deliveries
    cls, write = OWNERS[owner]
    obj = cls(pty.path, 115200)
    parser = sdk.MessageParser("dev", MsgType.Tutel)
    await give_up(obj.start_data_stream(parser))
    # Called as soon as the give-up is seen, whenever the open ends: the write finds no port, and
    # the next start finds the port free.
    assert await asyncio.gather(write(obj), obj.start_data_stream(parser)) == [(), ()]
    assert pty.nothing_received()
    # Its stream is the only one.
    os.write(pty.master, dongle(pb2, 4))
    assert await wait_for(1) == [("dev", text(4))]
    assert await write(obj) == ()
    assert pty.received(1)
    assert calls == [("dev", text(4))]


def test_a_start_cancelled_first_in_a_process_needs_no_look_up(python_run):
    # cancel() runs outside every entry point of ours: a look-up that fails there, at the first
    # cancel of the process, must not end the process.
    r = python_run("""
        import asyncio
        import vexa_device_sdk as sdk

        async def main():
            stream = sdk.PySerialStream("/dev/vexa-no-such-port", 115200)
            start = stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel))
            future_type = asyncio.Future
            del asyncio.Future
            try:
                print(start.cancel())
            finally:
                asyncio.Future = future_type
            try:
                await start
            except asyncio.CancelledError:
                print("cancelled")

        asyncio.run(main())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "cancelled"]


async def test_released_stream_object_keeps_its_read_loop(pty, pb2, deliveries):
    calls, wait_for = deliveries
    parser = sdk.MessageParser("dev", MsgType.Tutel)
    stream = sdk.PySerialStream(pty.path, 115200)
    assert await stream.start_data_stream(parser) == ()
    del stream, parser
    os.write(pty.master, dongle(pb2, 3))
    assert await wait_for(1) == [("dev", text(3))]


def test_device_that_goes_away_ends_the_loop_and_comes_back(python_run, pb2):
    # In a fresh interpreter, so that the records' loggers are enabled from their first record.
    r = python_run(module="children.serial_return_child", args=[dongle(pb2, 1).hex(), dongle(pb2, 2).hex()], timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    link = next(line.split(" ", 1)[1] for line in lines if line.startswith("link "))
    out = json.loads(lines[-1])
    not_open = [PY_SERIAL, "WARNING", "Failed to write to serial port: port is not open"]
    connected = [PY_SERIAL, "INFO", "Connected to port: " + link]
    # After the hang-up Linux answers the slave's read with end of file or with EIO, whichever the
    # timing of the close gives: either ends the loop, with records of its own. (Each ending is
    # reached whatever the timing in the test after this one.)
    ending = out["records"][2:-2]
    assert ending in ([[SERIAL, "WARNING", "serial_read EOF, end of stream"],
                       [SERIAL, "INFO", "listen_serial_stream, end of loop"]],
                      [[SERIAL, "ERROR", "failed to read from serial port: Input/output error"]])
    assert out["records"] == [
        not_open,                                                   # before the first start
        connected,
        *ending,                                                    # the device went away
        not_open,                                                   # its port is closed
        connected,                                                  # and opened again
    ]
    # Each end record was written once the port was free, and the second start came after the last.
    assert out["ends"] == [[message, True] for _, _, message in ending], "a record before the port was free"
    closed = json.loads(next(line for line in lines if line.startswith("closed ")).split(" ", 1)[1])
    assert closed == out["records"][:2 + len(ending)]
    assert out["calls"] == [text(1), text(2)]


@pytest.mark.parametrize("ending, records", [
    ("end_of_stream", [[SERIAL, "WARNING", "serial_read EOF, end of stream"],
                       [SERIAL, "INFO", "listen_serial_stream, end of loop"]]),
    ("read_error", [[SERIAL, "ERROR", "failed to read from serial port: Input/output error"]]),
    # Other threads' calls, each logging hundreds of records, neither hold the end back nor lose it.
    ("end_of_stream_beside_calls", [[SERIAL, "WARNING", "serial_read EOF, end of stream"],
                                    [SERIAL, "INFO", "listen_serial_stream, end of loop"]]),
])
def test_the_end_of_the_read_loop_releases_the_port(python_run, pb2, ending, records):
    # While the stream object, and so its write half, lives on: the loop's end alone lets go.
    r = python_run(module="children.serial_end_child", args=[ending, dongle(pb2, 1).hex()], timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    port = lines[0].split(" ", 1)[1]
    out = json.loads(lines[-1])
    assert out["records"] == [[PY_SERIAL, "INFO", "Connected to port: " + port]] + records
    assert out["calls"] == [text(1)]
    # Each end record was written once the port was closed.
    assert out["ends"] == [[message, True] for _, _, message in records], "a record before the port was closed"


def held_then_frames(pb2):
    """A frame whose length field says 256 bytes more than it has, which holds the two whole frames
    after it, and the first 9 bytes of a fourth: the bytes the end of the stream finds held, and
    how many of them make no frame."""
    held = bytearray(dongle(pb2, 1))
    held[7] += 1
    return bytes(held) + dongle(pb2, 2) + dongle(pb2, 3) + dongle(pb2, 4)[:9], len(held) + 9


async def test_frames_held_when_the_device_goes_away_are_delivered_and_the_rest_counted(pb2, deliveries):
    calls, wait_for = deliveries
    data, dropped = held_then_frames(pb2)
    pty = Pty()
    with kept("vexa_device_sdk", fields=("name", "levelname", "message")) as records:
        try:
            # On the line before the port is opened, so that the read loop is seen to take them all:
            # a hang-up drops what it has not read.
            os.write(pty.master, data)
            await until(lambda: waiting_input(pty.slave) == len(data), "the bytes to reach the line")
            stream = sdk.PySerialStream(pty.path, 115200)
            assert await stream.start_data_stream(sdk.MessageParser("dev", MsgType.Tutel)) == ()
            await until(lambda: waiting_input(pty.slave) == 0, "the read loop to take the bytes")
        finally:
            pty.close()  # returns once the loop has written its last record
        assert await wait_for(2) == [("dev", text(2)), ("dev", text(3))]
        ends = [(level, t) for name, level, t in records.list()
                if name in ("vexa_device_sdk.proto.msg_parser", SERIAL) and level in ("WARNING", "ERROR")]
    # One record of the parser, before the stream's own end record (at EOF or at a read error).
    assert ends[0] == ("WARNING", f"End of stream, dropped {dropped} held bytes that made no frame")
    assert ends[1:] in ([("WARNING", "serial_read EOF, end of stream")],
                        [("ERROR", "failed to read from serial port: Input/output error")])
