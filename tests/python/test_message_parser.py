"""The MessageParser class: construction, feeding, frames that fail their check, message-stream
starts and their awaitables, and a process that exits while dispatch tasks are alive."""
import asyncio
import gc
import json
import logging
import struct
import threading

import pytest
from google.protobuf import json_format

import vexa_bridge_probe as probe
import vexa_device_sdk as sdk
from support.kit_frames import HAND_APP, HAND_MOTOR, dongle_app as dongle, dongle_app_json as text, hand_frame, load_pb2
from sim_dfu_hand import crc32_words
from sim_hand import crc16

MsgType = sdk.MsgType


@pytest.fixture(scope="module")
def pb2():
    return load_pb2()[0]


def test_class_shape():
    assert MsgType.Tutel is not None
    assert sdk.MessageParser.__text_signature__ == "(device_id, msg_type)"
    assert sdk.MessageParser.receive_data.__text_signature__ == "($self, data)"
    assert sdk.MessageParser.start_message_stream.__text_signature__ == "($self)"
    assert sdk.MessageParser.__module__ == "builtins"  # as every class of the module


VARIANTS = ["Pellow", "Quorin", "Dunmar", "Tarsel", "TarselV1_5", "Brisel", "BriselV2", "Fenli", "ZUV",
            "Gosta", "Orvik", "Halvec", "Tutel", "Nessa", "Sorvan", "Ilvo"]


@pytest.mark.parametrize("variant", VARIANTS)
def test_a_parser_of_every_family_takes_bytes(variant):
    p = sdk.MessageParser("dev", getattr(MsgType, variant))
    assert p.receive_data(b"QXVT\x02\x0c\x00") is None
    assert p.receive_data(data=bytes(100)) is None
    p2 = sdk.MessageParser(msg_type=getattr(MsgType, variant), device_id="")
    assert isinstance(p2, sdk.MessageParser)


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, MsgType.Tutel), {}, "argument 'device_id': 'int' object cannot be converted to 'str'"),
    ((b"dev", MsgType.Tutel), {}, "argument 'device_id': 'bytes' object cannot be converted to 'str'"),
    (("dev", 12), {}, "argument 'msg_type': 'int' object cannot be converted to 'MsgType'"),
    (("dev", None), {}, "argument 'msg_type': 'NoneType' object cannot be converted to 'MsgType'"),
    (("dev",), {}, "MessageParser.__new__() missing 1 required positional argument: 'msg_type'"),
    ((), {}, "MessageParser.__new__() missing 2 required positional arguments: 'device_id' and 'msg_type'"),
    (("dev", MsgType.Tutel, 1), {}, "MessageParser.__new__() takes 2 positional arguments but 3 were given"),
])
def test_constructor_argument_errors(args, kwargs, error):
    with pytest.raises(TypeError) as e:
        sdk.MessageParser(*args, **kwargs)
    assert str(e.value) == error


class Bytes(bytes):
    pass


@pytest.mark.parametrize("value, error", [
    (bytearray(b"QXVT"), "argument 'data': 'bytearray' object cannot be converted to 'bytes'"),
    ("QXVT", "argument 'data': 'str' object cannot be converted to 'bytes'"),
    ([1, 2], "argument 'data': 'list' object cannot be converted to 'bytes'"),
    (memoryview(b"QXVT"), "argument 'data': 'memoryview' object cannot be converted to 'bytes'"),
    (None, "argument 'data': 'NoneType' object cannot be converted to 'bytes'"),
])
def test_receive_data_takes_only_bytes(value, error):
    p = sdk.MessageParser("dev", MsgType.Tutel)
    with pytest.raises(TypeError) as e:
        p.receive_data(value)
    assert str(e.value) == error
    with pytest.raises(TypeError):
        p.receive_data()


def test_receive_data_of_nothing_is_only_logged(caplog):
    p = sdk.MessageParser("dev", MsgType.Tutel)
    with caplog.at_level(logging.ERROR):
        assert p.receive_data(b"") is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vexa_device_sdk.proto.msg_parser", logging.ERROR, "Data should not be empty")]


async def test_a_record_of_receive_data_reaches_its_handler_after_the_borrow():
    # Records made inside a call reach Python as the call returns, once its borrow has ended:
    # the handler may use the parser again.
    p = sdk.MessageParser("dev", MsgType.Tutel)
    seen = []

    class Reenter(logging.Handler):
        def emit(self, record):
            if seen:
                return
            for call in (lambda: p.receive_data(b"\x00"), p.start_message_stream):
                try:
                    call()
                    seen.append("no error")
                except Exception as e:
                    seen.append((type(e).__name__, str(e)))

    logger = logging.getLogger("vexa_device_sdk.proto.msg_parser")
    handler = Reenter(logging.ERROR)
    logger.addHandler(handler)
    try:
        assert p.receive_data(b"") is None
    finally:
        logger.removeHandler(handler)
    assert seen == ["no error", "no error"]


async def test_bytes_subclass_and_frames_split_across_calls_are_delivered(pb2, deliveries):
    calls, wait_for = deliveries
    p = sdk.MessageParser("split", MsgType.Tutel)
    assert await p.start_message_stream() == ()
    frame = dongle(pb2, 3)
    for i in range(len(frame)):
        p.receive_data(Bytes(frame[i:i + 1]))
    assert await wait_for(1) == [("split", text(3))]


def parser_errors(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "vexa_device_sdk.proto.msg_parser" and r.levelno == logging.ERROR]


# The damaged frame still holds a message that decodes (a msg_id of 5 made 6 is one too): only the
# check can keep it from the callback. The good frame after it shows the parser found its way on.
@pytest.mark.parametrize("damage", ["check value", "payload"])
async def test_a_kit_frame_failing_its_check_reaches_no_callback(pb2, deliveries, caplog, damage):
    calls, wait_for = deliveries
    bad = bytearray(dongle(pb2, 5))
    assert bad[-3] == 5  # the payload's last byte: the msg_id's value
    bad[-1 if damage == "check value" else -3] ^= 0x03
    bad = bytes(bad)
    p = sdk.MessageParser("dev", MsgType.Tutel)
    assert await p.start_message_stream() == ()
    p.receive_data(bad + dongle(pb2, 7))
    # Delivered in the order parsed: a message of the damaged frame would have come first.
    assert await wait_for(1) == [("dev", text(7))]
    stored, computed = struct.unpack("<H", bad[-2:])[0], crc16(bad[:-2])
    assert parser_errors(caplog)[0].startswith(
        f"CRC16 verification failed, expected: {stored:04X}, calculated: {computed:04X}, expected_length: {len(bad)}")


async def test_a_hand_frame_failing_its_check_is_not_published(caplog):
    # Hand messages reach no callback: the parser's own channel, which the test extension reads,
    # shows what the parser published.
    orvik_pb2 = load_pb2()[1]

    def frame(status):
        m = orvik_pb2.UMtrToApp()
        m.ota_resp.cmd_code, m.ota_resp.cmd_status = 3, status
        return m, hand_frame(m.SerializeToString(), HAND_MOTOR, HAND_APP)
    _, bad = frame(5)
    bad = bad[:-1] + bytes([bad[-1] ^ 0x03])
    good, good_frame = frame(6)
    parser, stream = probe.parser_with_stream("hand", int(MsgType.Orvik))
    parser.receive_data(bad + good_frame)
    item = await asyncio.wait_for(stream.__anext__(), 60)
    assert json.loads(item) == {"Orvik": {"Mtr2App": json_format.MessageToDict(good)}}
    stored, computed = struct.unpack(">I", bad[-4:])[0], crc32_words(bad[:-4])
    assert parser_errors(caplog)[0] == f"CRC32 verification failed, expected: {stored:08X}, calculated: {computed:08X}"


def test_a_feed_that_makes_more_records_than_a_call_holds_counts_the_rest():
    """Frames failing their check are logged from inside receive_data: the call holds 1000 of its
    records for its return and counts the others in one WARNING of the logging bridge."""
    from support.log_support import kept
    m = load_pb2()[1].UMtrToApp()
    m.ota_resp.cmd_code, m.ota_resp.cmd_status = 3, 5
    bad = hand_frame(m.SerializeToString(), HAND_MOTOR, HAND_APP)
    bad = bad[:-1] + bytes([bad[-1] ^ 0x03])
    with kept("vexa_device_sdk") as records:
        sdk.MessageParser("hand", MsgType.Orvik).receive_data(bad * 600)
    got = records.list()
    assert len(got) == 1001
    assert {name for name, _, _ in got[:-1]} == {"vexa_device_sdk.proto.msg_parser"}
    assert got[-1] == ("vexa_device_sdk.python.logging_bridge", logging.WARNING,
                       "Dropped 200 records made inside one call: at most 1000 wait for the call to return")


def test_start_outside_a_running_loop_leaves_nothing_behind(pb2, deliveries):
    calls, wait_for = deliveries
    p = sdk.MessageParser("dev", MsgType.Tutel)
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.start_message_stream()

    async def one_start():
        await p.start_message_stream()
        p.receive_data(dongle(pb2, 1) + dongle(pb2, 2))
        return await wait_for(2)
    # One start, one delivery per message: the failed start subscribed nothing.
    assert asyncio.run(one_start()) == [("dev", text(1)), ("dev", text(2))]


async def test_start_need_not_be_awaited(pb2, deliveries):
    calls, wait_for = deliveries
    p = sdk.MessageParser("dev", MsgType.Tutel)
    p.start_message_stream()  # dropped at once
    gc.collect()
    # Subscribed when the call returned: the first message fed right after it is not missed.
    p.receive_data(dongle(pb2, 9))
    assert await wait_for(1) == [("dev", text(9))]


async def test_message_fed_right_after_the_start_returns_is_never_missed(pb2, deliveries):
    # Many parsers, each fed the moment its start returns: a subscription made later, on a
    # worker, would lose some of these first messages.
    calls, wait_for = deliveries
    parsers = [sdk.MessageParser(str(i), MsgType.Tutel) for i in range(50)]
    for i, p in enumerate(parsers):
        p.start_message_stream()
        p.receive_data(dongle(pb2, i + 1))
    got = await wait_for(len(parsers))
    assert sorted(got, key=lambda c: int(c[0])) == [(str(i), text(i + 1)) for i in range(len(parsers))]


async def test_cancelled_start_still_dispatches(pb2, deliveries):
    calls, wait_for = deliveries
    p = sdk.MessageParser("dev", MsgType.Tutel)
    p.start_message_stream().cancel()
    p.receive_data(dongle(pb2, 4))
    assert await wait_for(1) == [("dev", text(4))]


async def test_released_parser_still_delivers_what_it_decoded(pb2):
    # The callback holds the dispatch task on the first message while the object goes away: the
    # messages already sent are still delivered, in order, before the task ends.
    calls, first_in, go_on = [], threading.Event(), threading.Event()
    done = threading.Event()

    def callback(device_id, message):
        calls.append(message)
        first_in.set()
        go_on.wait(60)
        if len(calls) == 3:
            done.set()

    sdk.set_msg_resp_callback(callback)
    try:
        p = sdk.MessageParser("gone", MsgType.Tutel)
        await p.start_message_stream()
        p.receive_data(dongle(pb2, 1) + dongle(pb2, 2) + dongle(pb2, 3))
        assert await asyncio.to_thread(first_in.wait, 60)
        del p
        gc.collect()
        go_on.set()
        assert await asyncio.to_thread(done.wait, 60)
        assert calls == [text(1), text(2), text(3)]
    finally:
        go_on.set()
        sdk.set_msg_resp_callback(None)


async def test_repeated_starts_deliver_each_message_once(pb2, deliveries):
    # One dispatch task per parser's channel: later starts, awaited or not, reuse it. With a task
    # per start the first two deliveries would be two copies of the first message.
    calls, wait_for = deliveries
    p = sdk.MessageParser("dev", MsgType.Tutel)
    for _ in range(3):
        assert await p.start_message_stream() == ()
    p.start_message_stream()
    p.receive_data(dongle(pb2, 1) + dongle(pb2, 2))
    assert await wait_for(2) == [("dev", text(1)), ("dev", text(2))]
    # A second task's copies would follow within moments. Nothing announces a call that never
    # comes, so this is a while of silence: load can lengthen it, not fail it.
    await asyncio.sleep(0.2)
    assert len(calls) == 2


async def test_starts_on_two_parsers_keep_their_device_ids(pb2, deliveries):
    calls, wait_for = deliveries
    a, b = sdk.MessageParser("a", MsgType.Tutel), sdk.MessageParser("b", MsgType.Tutel)
    await a.start_message_stream()
    await b.start_message_stream()
    a.receive_data(dongle(pb2, 1))
    b.receive_data(dongle(pb2, 2))
    assert sorted(await wait_for(2)) == [("a", text(1)), ("b", text(2))]


@pytest.mark.parametrize("ending", [
    "pass",                                  # interpreter exit while tasks wait for messages
    "del parsers",                           # every channel closed: the tasks end first
    "raise SystemExit(0)",
    "import sys; sys.exit(0)",
])
def test_exit_with_dispatch_tasks_alive(python_run, pb2, ending):
    frames = b"".join(dongle(pb2, i) for i in range(200))
    r = python_run(module="children.dispatch_exit_child", args=[frames.hex(), ending], timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("done")
    assert "Fatal" not in r.stderr and "Traceback" not in r.stderr, r.stderr
