"""The kit's sensor-data buffers from Python: argument errors of the twelve functions, limits,
take/clean sequences and the conversion of every kind of record into rows."""
import struct

import pytest

from support.arg_support import Index
from vexa_device_sdk import tutel

SETTERS = [
    ("tutel_set_flex_buffer_cfg", "buff_len"),
    ("tutel_set_afe_buffer_cfg", "buff_len"),
    ("tutel_set_imu_buffer_cfg", "imu_buffer_len"),
    ("tutel_set_mag_buffer_cfg", "mag_buffer_len"),
]
CLEARERS = ["tutel_clear_flex_buffer", "tutel_clear_afe_buffer", "tutel_clear_imu_buffer",
            "tutel_clear_mag_buffer"]
READERS = ["get_flex_buffer", "get_afe_buffer", "get_imu_buffer", "get_mag_buffer"]


@pytest.mark.parametrize("name, param", SETTERS)
def test_setter_signature_and_accepted_values(name, param):
    fn = getattr(tutel, name)
    assert fn.__text_signature__ == f"({param})"
    assert fn.__module__ == "tutel"
    try:
        for value in (0, 5, 2**64 - 1, Index(7), True):
            assert fn(value) is None
        assert fn(**{param: 3}) is None
    finally:
        fn(1000)


@pytest.mark.parametrize("name, param", SETTERS)
@pytest.mark.parametrize("call, error, text", [
    (lambda fn, p: fn(), TypeError, "{name}() missing 1 required positional argument: '{param}'"),
    (lambda fn, p: fn("1"), TypeError, "argument '{param}': 'str' object cannot be interpreted as an integer"),
    (lambda fn, p: fn(1.0), TypeError, "argument '{param}': 'float' object cannot be interpreted as an integer"),
    (lambda fn, p: fn(None), TypeError, "argument '{param}': 'NoneType' object cannot be interpreted as an integer"),
    (lambda fn, p: fn(1, 2), TypeError, "{name}() takes 1 positional arguments but 2 were given"),
    (lambda fn, p: fn(size=1), TypeError, "{name}() got an unexpected keyword argument 'size'"),
    (lambda fn, p: fn(-1), OverflowError, None),
    (lambda fn, p: fn(2**64), OverflowError, None),
])
def test_setter_argument_errors(name, param, call, error, text):
    fn = getattr(tutel, name)
    with pytest.raises(error) as e:
        call(fn, param)
    if text:
        assert str(e.value) == text.format(name=name, param=param)


@pytest.mark.parametrize("name", CLEARERS)
def test_clearers_take_no_arguments(name):
    fn = getattr(tutel, name)
    assert fn.__text_signature__ == "()"
    assert fn() is None
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(TypeError):
        fn(x=1)


@pytest.mark.parametrize("name", READERS)
def test_reader_signature_and_empty_buffer(name):
    fn = getattr(tutel, name)
    assert fn.__text_signature__ == "(take, clean)"
    getattr(tutel, "tutel_clear_" + name[4:])()
    assert fn(10, False) == []
    assert fn(take=0, clean=True) == []
    assert fn(clean=False, take=2**64 - 1) == []


class NumpyLikeBool:
    """An object that merely has __bool__ is not a bool."""
    def __bool__(self):
        return True


@pytest.mark.parametrize("name", READERS)
@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "{name}() missing 2 required positional arguments: 'take' and 'clean'"),
    ((1,), {}, TypeError, "{name}() missing 1 required positional argument: 'clean'"),
    ((), {"clean": True}, TypeError, "{name}() missing 1 required positional argument: 'take'"),
    ((1, 1), {}, TypeError, "argument 'clean': 'int' object cannot be converted to 'bool'"),
    ((1, None), {}, TypeError, "argument 'clean': 'NoneType' object cannot be converted to 'bool'"),
    ((1, NumpyLikeBool()), {}, TypeError,
     "argument 'clean': 'NumpyLikeBool' object cannot be converted to 'bool'"),
    (("1", True), {}, TypeError, "argument 'take': 'str' object cannot be interpreted as an integer"),
    ((1.5, True), {}, TypeError, "argument 'take': 'float' object cannot be interpreted as an integer"),
    ((-1, True), {}, OverflowError, None),
    ((2**64, True), {}, OverflowError, None),
    ((1, True, 3), {}, TypeError, "{name}() takes 2 positional arguments but 3 were given"),
    ((1,), {"take": 1, "clean": True}, TypeError, "{name}() got multiple values for argument 'take'"),
])
def test_reader_argument_errors(name, args, kwargs, error, text):
    with pytest.raises(error) as e:
        getattr(tutel, name)(*args, **kwargs)
    if text:
        assert str(e.value) == text.format(name=name)


# ---------------------------------------------------------------------------------------------
# Records reach the buffers the way a kit's do: python3-protobuf encodings, framed by hand, fed
# to a started MessageParser. A marker message that reaches the callback after the records means
# they are all in their buffers.

import asyncio  # noqa: E402
import logging  # noqa: E402
import threading  # noqa: E402

import vexa_device_sdk as sdk  # noqa: E402
from support.kit_frames import APP, DONGLE, SENSOR, kit_frame, load_pb2  # noqa: E402

MARKER = '{"Dongle2App":{"msgId":31337}}'
KINDS = ("flex", "afe", "imu", "mag")
CONVERSION_LOGGER = "vexa_device_sdk.data_handler.afe_handler"


@pytest.fixture(scope="module")
def pb2():
    return load_pb2()[0]


@pytest.fixture
def kit(pb2):
    """Feeds SensorApp messages (given as dicts of their data fields) into the buffers."""
    for kind in KINDS:
        getattr(tutel, f"tutel_clear_{kind}_buffer")()
        getattr(tutel, f"tutel_set_{kind}_buffer_cfg")(1000)

    class Kit:
        def __init__(self):
            self.parser = None
            self.arrived = threading.Event()

        def frame(self, **data):
            m = pb2.SensorApp()
            for field, values in data.items():
                getattr(m, field).SetInParent()
                for name, value in values.items():
                    target = getattr(getattr(m, field), name)
                    if isinstance(value, list):
                        target.extend(value)
                    else:
                        setattr(getattr(m, field), name, value)
            return kit_frame(m.SerializeToString(), SENSOR, APP)

        async def feed(self, *messages):
            if self.parser is None:
                self.parser = sdk.MessageParser("buffers", sdk.MsgType.Tutel)
                await self.parser.start_message_stream()

            def on_message(device_id, message):
                if message == MARKER:
                    self.arrived.set()
            sdk.set_msg_resp_callback(on_message)
            self.arrived.clear()
            marker = kit_frame(pb2.DongleApp(msg_id=31337).SerializeToString(), DONGLE, APP)
            self.parser.receive_data(b"".join(self.frame(**m) for m in messages) + marker)
            assert await asyncio.to_thread(self.arrived.wait, 60)

        async def flex(self, *seqs):
            await self.feed(*({"flex_data": {"seq_num": s}} for s in seqs))

    yield Kit()
    sdk.set_msg_resp_callback(None)
    for kind in KINDS:
        getattr(tutel, f"tutel_clear_{kind}_buffer")()
        getattr(tutel, f"tutel_set_{kind}_buffer_cfg")(1000)


def seqs(rows):
    return [int(r[0]) for r in rows]


FRAME = bytes(range(1, 13))
FRAME2 = bytes.fromhex("ffff ff00 ff01 ff02 ff03 ff04")  # -1, 255, 511, 767, 1023, 1279

CONVERSIONS = [
    # (kind, fields of its record, row, Error records)
    ("flex", {"seq_num": 7, "channel_adc_value": [FRAME]},
     [7.0, 513.0, 1027.0, 1541.0, 2055.0, 2569.0, 3083.0], []),
    ("flex", {"seq_num": 8, "channel_adc_value": [FRAME + FRAME2]},
     [8.0, 513.0, -1.0, 1027.0, 255.0, 1541.0, 511.0, 2055.0, 767.0, 2569.0, 1023.0, 3083.0, 1279.0], []),
    ("flex", {"seq_num": 9, "channel_adc_value": [FRAME[:5], FRAME[5:]]},
     [9.0, 513.0, 1027.0, 1541.0, 2055.0, 2569.0, 3083.0], []),
    ("flex", {"seq_num": 10, "channel_adc_value": [bytes(10)]}, [10.0], ["Invalid data length: 10"]),
    ("flex", {"seq_num": 11}, [11.0], []),
    ("flex", {"seq_num": 4294967295, "error": 1, "channel_adc_value": [bytes(13)]},
     [4294967295.0], ["Invalid data length: 13"]),
    ("afe", {"seq_num": 1, "lead_off_bits": 2, "channel_adc_value": [b"\x00\x00\x01"]},
     [1.0, 2.0, 0.048081085850527186], []),
    ("afe", {"seq_num": 1, "channel_adc_value": [b"\xff\xff\xff\x7f\xff\xff\x80\x00\x00"]},
     [1.0, 0.0, -0.048081085850527186, 403333.3333333333, -403333.38141441916], []),
    ("afe", {"seq_num": 2, "channel_adc_value": [b"\x00\x00", b"\x01"]}, [2.0, 0.0, 0.048081085850527186], []),
    ("afe", {"seq_num": 4294967295, "lead_off_bits": 4294967295}, [4294967295.0, 4294967295.0], []),
    ("afe", {"seq_num": 3, "lead_off_bits": 5, "channel_adc_value": [b"\x00\x00\x01\x02"]},
     [3.0, 5.0], ["Invalid data length: 4"]),
    ("imu", {"seq_num": 65535}, [-1], []),
    ("imu", {"seq_num": 40000}, [-25536], []),
    ("imu", {"seq_num": 70000, "acc_raw_data": b"\x01\x00\xff\xff\x00\x80",
             "gyro_raw_data": b"\xff\x7f\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00",
             "eular_raw_data": [1.5], "acc_correction_data": [2.5], "port": 3},
     [4464, 1, -1, -32768, 32767, 2, 3, 4, 5, 6], []),
    ("imu", {"seq_num": 5, "acc_raw_data": bytes(7), "gyro_raw_data": b"\x01\x00\x02\x00\x03\x00"},
     [5, 1, 2, 3], ["Invalid data length: 7"]),
    ("mag", {"seq_num": 32768, "mag_raw_data": b"\x00\x01\x00\x02\x00\x03", "mag_correction_data": [1.0]},
     [-32768, 256, 512, 768], []),
    ("mag", {"seq_num": 6, "mag_raw_data": bytes(8)}, [6], ["Invalid data length: 8"]),
    ("mag", {"seq_num": 6}, [6], []),
]


@pytest.mark.parametrize("kind, fields, row, errors", CONVERSIONS)
async def test_conversion_of_each_record(kit, caplog, kind, fields, row, errors):
    await kit.feed({f"{kind}_data": fields})
    with caplog.at_level(logging.ERROR):
        rows = getattr(tutel, f"get_{kind}_buffer")(10, False)
    assert rows == [row]
    assert all(type(v) is (float if kind in ("flex", "afe") else int) for v in rows[0])
    assert [r.getMessage() for r in caplog.records if r.name == CONVERSION_LOGGER] == errors
    assert all(r.levelno == logging.ERROR for r in caplog.records if r.name == CONVERSION_LOGGER)


async def test_rows_of_one_reply_differ_in_length_and_a_bad_record_is_still_removed(kit, caplog):
    await kit.feed({"flex_data": {"seq_num": 1, "channel_adc_value": [FRAME]}},
                   {"flex_data": {"seq_num": 2, "channel_adc_value": [bytes(5)]}},
                   {"flex_data": {"seq_num": 3, "channel_adc_value": [FRAME + FRAME]}})
    with caplog.at_level(logging.ERROR):
        rows = tutel.get_flex_buffer(10, False)
    assert [len(r) for r in rows] == [7, 1, 13]
    assert tutel.get_flex_buffer(10, False) == []


async def test_one_message_feeds_every_buffer_it_carries(kit):
    await kit.feed({"afe_data": {"seq_num": 1}, "imu_data": {"seq_num": 2}, "mag_data": {"seq_num": 3},
                    "flex_data": {"seq_num": 4}})
    assert [getattr(tutel, f"get_{k}_buffer")(10, True) for k in KINDS] == [[[4.0]], [[1.0, 0.0]], [[2]], [[3]]]


async def test_flex_values_at_the_ends_of_the_16_bit_range_read_the_same_every_time(kit):
    # Whole values of this range share one float each; the others, and the seq_num, are made anew.
    adc = struct.pack("<6h", -32768, 32767, 0, -1, 1, -32767)
    row = [32767.0, -32768.0, 32767.0, 0.0, -1.0, 1.0, -32767.0]
    await kit.feed({"flex_data": {"seq_num": 32767, "channel_adc_value": [adc]}},
                   {"flex_data": {"seq_num": 32768, "channel_adc_value": [adc]}})
    first, second = tutel.get_flex_buffer(10, True)
    assert first == row
    assert second == [32768.0] + row[1:]
    assert all(type(v) is float and str(v) != "-0.0" for v in first + second)


TAKE_SEQUENCES = [
    # (held, [(take, clean, returned)], left)
    (0, [(5, False, []), (5, True, [])], []),
    (5, [(2, False, [4, 5]), (2, False, [2, 3])], [1]),
    (5, [(2, True, [4, 5])], []),
    (5, [(0, False, [])], [1, 2, 3, 4, 5]),
    (5, [(0, True, [])], []),
    (3, [(10, False, [1, 2, 3])], []),
    (3, [(2**64 - 1, False, [1, 2, 3])], []),
    (4, [(1, False, [4]), (1, True, [3])], []),
]


@pytest.mark.parametrize("held, steps, left", TAKE_SEQUENCES)
@pytest.mark.parametrize("kind", KINDS)
async def test_take_and_clean_sequences(kit, kind, held, steps, left):
    if held:
        await kit.feed(*({f"{kind}_data": {"seq_num": s}} for s in range(1, held + 1)))
    read = getattr(tutel, f"get_{kind}_buffer")
    for take, clean, returned in steps:
        assert seqs(read(take, clean)) == returned
    assert seqs(read(100, True)) == left


async def test_clean_takes_a_numpy_boolean_by_its_value(kit):
    import numpy
    await kit.flex(1, 2, 3)
    assert seqs(tutel.get_flex_buffer(1, numpy.bool_(False))) == [3]
    assert seqs(tutel.get_flex_buffer(take=1, clean=numpy.bool_(True))) == [2]
    assert tutel.get_flex_buffer(10, False) == []


@pytest.mark.parametrize("kind", KINDS)
async def test_clear_removes_every_record_of_its_buffer_only(kit, kind):
    await kit.feed(*({f"{k}_data": {"seq_num": 1} for k in KINDS} for _ in range(3)))
    getattr(tutel, f"tutel_clear_{kind}_buffer")()
    sizes = {k: len(getattr(tutel, f"get_{k}_buffer")(100, True)) for k in KINDS}
    assert sizes == {k: 0 if k == kind else 3 for k in KINDS}


@pytest.mark.parametrize("limit, appends, left", [
    (3, 5, [3, 4, 5]), (0, 3, []), (1, 2, [2]), (2**64 - 1, 4, [1, 2, 3, 4]),
])
@pytest.mark.parametrize("kind", KINDS)
async def test_limit_trims_on_append(kit, kind, limit, appends, left):
    getattr(tutel, f"tutel_set_{kind}_buffer_cfg")(limit)
    await kit.feed(*({f"{kind}_data": {"seq_num": s}} for s in range(1, appends + 1)))
    assert seqs(getattr(tutel, f"get_{kind}_buffer")(100, True)) == left


@pytest.mark.parametrize("then_append", [False, True])
async def test_lowered_limit_takes_effect_at_the_next_append(kit, then_append):
    await kit.flex(*range(1, 1001))
    tutel.tutel_set_flex_buffer_cfg(2)
    if then_append:
        await kit.flex(1001)
        assert seqs(tutel.get_flex_buffer(5000, True)) == [1000, 1001]
    else:
        assert seqs(tutel.get_flex_buffer(5000, True)) == list(range(1, 1001))


async def test_default_limit_is_1000(kit):
    await kit.flex(*range(1, 1003))
    assert seqs(tutel.get_flex_buffer(5000, True)) == list(range(3, 1003))


async def test_limits_are_per_buffer(kit):
    tutel.tutel_set_imu_buffer_cfg(1)
    await kit.feed(*({"imu_data": {"seq_num": s}, "mag_data": {"seq_num": s}} for s in (1, 2, 3)))
    assert seqs(tutel.get_imu_buffer(10, True)) == [3]
    assert seqs(tutel.get_mag_buffer(10, True)) == [1, 2, 3]


@pytest.mark.parametrize("call", [
    lambda: tutel.get_flex_buffer(1, 1),
    lambda: tutel.get_flex_buffer(-1, True),
    lambda: tutel.get_flex_buffer("1", True),
    lambda: tutel.get_flex_buffer(take=1),
    lambda: tutel.tutel_set_flex_buffer_cfg(-1),
    lambda: tutel.tutel_set_flex_buffer_cfg("0"),
    lambda: tutel.tutel_set_flex_buffer_cfg(2**64),
])
async def test_argument_errors_change_nothing(kit, call):
    await kit.flex(1, 2, 3)
    with pytest.raises((TypeError, OverflowError)):
        call()
    # Neither a record nor the limit changed: the next append keeps all four.
    await kit.flex(4)
    assert seqs(tutel.get_flex_buffer(100, True)) == [1, 2, 3, 4]
