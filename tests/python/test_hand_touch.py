"""Touch sensors against the simulated hand: raw data, status records, the setup, calibrate and
reset commands, the touch gate, failure texts, the records and the method arguments."""
import pytest

from support.hand_support import (FW, READ_INPUT, SimHand, WRITE_MULTIPLE, WRITE_SINGLE, check_raised_at_the_call,
                          firmware, generation_of, run_logged, served, traffic)
from vexa_device_sdk import orvik

LINE = "\n          \t "
CLOSE = "\n      }"


@pytest.fixture
def hand():
    with SimHand(generation="v1") as h:
        yield h


# ---- raw data and status ---------------------------------------------------------------------------

async def test_raw_data_is_one_read_split_by_finger(hand, client):
    for k in range(47):
        hand.inputs[4300 + 2 * k] = 40000 + k
        hand.inputs[4301 + 2 * k] = 0x5500 | k  # the high byte is not part of the channel
    raw = await client.get_touch_sensor_raw_data(1)
    assert type(raw) is orvik.TouchRawData
    assert traffic(hand) == [(READ_INPUT, 4300, 94, [])]
    channels = [(k << 16) + 40000 + k for k in range(47)]
    assert raw.thumb == channels[0:7]
    assert raw.index == channels[7:18]
    assert raw.middle == channels[18:29]
    assert raw.ring == channels[29:40]
    assert raw.pinky == channels[40:47]


async def test_status_is_five_records_thumb_first(hand, client):
    for a in range(4000, 4069):
        hand.inputs[a] = a - 3000  # every register names its address
    hand.inputs[4006], hand.inputs[4007] = 0x0001, 0x0002
    status = await client.get_touch_sensor_status(1)
    assert traffic(hand) == [(READ_INPUT, 4000, 69, [])]
    assert [type(s) for s in status] == [orvik.TouchSensorStatus] * 5
    thumb, index, middle, ring, pinky = status
    assert thumb.self_proximity1 == 65538
    assert (thumb.normal_force1, thumb.tangential_force1, thumb.tangential_direction1) == (1000, 1001, 1002)
    assert (thumb.normal_force2, thumb.tangential_force2, thumb.tangential_direction2) == (1003, 1004, 1005)
    assert thumb.status == 1008
    for finger, base in ((index, 1009), (middle, 1025), (ring, 1041)):
        assert (finger.normal_force3, finger.tangential_force3, finger.tangential_direction3) == (
            base + 6, base + 7, base + 8)
        assert finger.self_proximity1 == ((base + 9) << 16) + base + 10
        assert finger.self_proximity2 == ((base + 11) << 16) + base + 12
        assert finger.mutual_proximity == ((base + 13) << 16) + base + 14
        assert finger.status == base + 15
    assert (pinky.normal_force1, pinky.self_proximity1, pinky.status) == (1057, (1063 << 16) + 1064, 1067)
    # The thumb's and the pinky's third pad, second self proximity and mutual proximity are 0.
    for finger in (thumb, pinky):
        assert (finger.normal_force3, finger.tangential_force3, finger.tangential_direction3,
                finger.self_proximity2, finger.mutual_proximity) == (0, 0, 0, 0, 0)


# ---- commands ----------------------------------------------------------------------------------------

# (method, first register, bits, requests as (function, offset, values))
COMMANDS = [(m, first, bits, requests)
            for m, first in (("touch_sensor_calibrate", 4105), ("touch_sensor_reset", 4100))
            for bits, requests in (
                (31, [(WRITE_MULTIPLE, 0, [1, 1, 1, 1, 1])]),
                (15, [(WRITE_SINGLE, i, [1]) for i in range(4)]),
                (5, [(WRITE_SINGLE, 0, [1]), (WRITE_SINGLE, 2, [1])]),
                (0, []), (32, []),
                (255, [(WRITE_SINGLE, i, [1]) for i in range(5)]),
            )]


@pytest.mark.parametrize("method, first, bits, requests", COMMANDS)
async def test_calibrate_and_reset_requests(hand, client, method, first, bits, requests):
    assert await getattr(client, method)(1, bits) == ()
    assert traffic(hand) == [(fn, first + off, len(values), values) for fn, off, values in requests]


@pytest.mark.parametrize("bits, flags", [(0, [0] * 5), (5, [1, 0, 1, 0, 0]), (255, [1] * 5), (0x90, [0, 0, 0, 0, 1])])
async def test_setup_switches_every_sensor(hand, client, bits, flags):
    assert await client.touch_sensor_setup(1, bits) == ()
    assert traffic(hand) == [(WRITE_MULTIPLE, 4110, 5, flags)]
    # The enabled flags read back with the thumb in the highest of five bits.
    assert await client.get_touch_sensor_enabled(1) == int("".join(map(str, flags)), 2)


async def test_a_failed_reset_leaves_the_later_sensors_unsent(hand, client):
    hand.fault("exception", count=None, address=4101, code=4)
    with pytest.raises(RuntimeError) as e:
        await client.touch_sensor_reset(1, 7)
    assert str(e.value) == ("Error resetting touch sensor: write_single_register(address: 4101, value: 1) "
                            "failed after 3 attempts")
    assert [r.address for r in served(hand)] == [4100, 4101, 4101, 4101]
    assert hand.holding[4100] == 1 and hand.holding[4102] == 0


FAILURES = [
    ("get_touch_sensor_raw_data", (), "Error getting touch sensor raw data: read_input_registers(address: 4300, count: 94)"),
    ("get_touch_sensor_status", (), "Error getting touch sensor status: read_input_registers(address: 4000, count: 69)"),
    ("touch_sensor_setup", (2,),
     "Error setup touch sensor: write_multiple_registers(address: 4110, data: [0, 1, 0, 0, 0])"),
    ("touch_sensor_calibrate", (31,),
     "Error calibrating touch sensor: write_multiple_registers(address: 4105, data: [1, 1, 1, 1, 1])"),
    ("touch_sensor_reset", (4,), "Error resetting touch sensor: write_single_register(address: 4102, value: 1)"),
]


@pytest.mark.parametrize("method, args, text", FAILURES, ids=[f[0] for f in FAILURES])
async def test_failure_texts(hand, client, method, args, text):
    hand.fault("silent", count=None)
    with pytest.raises(RuntimeError) as e:
        await getattr(client, method)(1, *args)
    assert str(e.value) == text + " failed after 3 attempts"


async def test_a_short_status_reply_is_never_read_past(hand, client):
    hand.fault("short", count=None, address=4000, keep=60)
    with pytest.raises(RuntimeError, match="^Error getting touch sensor status: read_input_registers"):
        await client.get_touch_sensor_status(1)
    hand.clear_faults()
    assert len(await client.get_touch_sensor_status(1)) == 5


# A well-formed reply that carries fewer registers than asked for is a failed request: every touch
# read fails with its own text and nothing is decoded from the registers that did come.
SHORT_READS = [
    ("get_touch_sensor_status", 4000, 68, "Error getting touch sensor status: read_input_registers(address: 4000, count: 69)"),
    ("get_touch_sensor_raw_data", 4300, 93,
     "Error getting touch sensor raw data: read_input_registers(address: 4300, count: 94)"),
    ("get_touch_sensor_enabled", 4110, 4,
     "Error getting touch sensor enabled: read_holding_registers(address: 4110, count: 5)"),
    ("get_touch_sensor_fw_versions", 4200, 49,
     "Error getting touch sensor fw versions: read_input_registers(address: 4200, count: 50)"),
]


@pytest.mark.parametrize("method, address, keep, text", SHORT_READS, ids=[c[0] for c in SHORT_READS])
async def test_a_reply_with_fewer_registers_fails_the_read(hand, client, method, address, keep, text):
    hand.fault("few", count=None, address=address, keep=keep)
    with pytest.raises(RuntimeError) as e:
        await getattr(client, method)(1)
    assert str(e.value) == text + " failed after 3 attempts"
    assert len(hand.wait_for_requests(3)) == 3  # the hand may take up the last one late
    hand.clear_faults()
    await getattr(client, method)(1)  # the client stays usable


# ---- the touch gate ------------------------------------------------------------------------------------

@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V2Standard, FW.RS485Protobuf])
async def test_without_touch_firmware_each_operation_gives_its_default(fw_type):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        raw = await client.get_touch_sensor_raw_data(1)
        assert (raw.thumb, raw.index, raw.middle, raw.ring, raw.pinky) == ([], [], [], [], [])
        assert await client.get_touch_sensor_status(1) == []
        for method in ("touch_sensor_setup", "touch_sensor_calibrate", "touch_sensor_reset"):
            assert await getattr(client, method)(1, 31) == ()
        assert hand.requests == []


def test_records_of_the_touch_operations(python_run):
    records, _ = run_logged(python_run, "touch_operations")
    api = [(level, msg) for name, level, msg in records if name == "vexa_device_sdk.orvik.api"]
    assert api == [
        ("DEBUG", "send touch_sensor_setup command, bits: 5"),
        ("INFO", "touch_sensor_setup values: [1, 0, 1, 0, 0]"),
        ("DEBUG", "send touch sensor calibrate command, bits: 3"),
        ("DEBUG", "send touch sensor reset command, bits: 31"),
        ("INFO", "OrvikSDK initialized, fw_type: V2Standard"),
        ("WARNING", "orvik_get_touch_sensor_raw_data: deprecated for current firmware, return empty"),
        ("WARNING", "get_touch_sensor_status: deprecated for current firmware, return empty"),
        ("WARNING", "touch_sensor_setup: deprecated for current firmware"),
        ("WARNING", "touch_sensor_calibrate: deprecated for current firmware"),
        ("WARNING", "touch_sensor_reset: deprecated for current firmware"),
    ]


# ---- method arguments ----------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["touch_sensor_setup", "touch_sensor_calibrate", "touch_sensor_reset"])
@pytest.mark.parametrize("args, error, text", [
    ((1, 256), OverflowError, "out of range integral type conversion attempted"),
    ((1, -1), OverflowError, "out of range integral type conversion attempted"),
    ((1, 1.0), TypeError, "argument 'bits': "),
    ((1, "3"), TypeError, "argument 'bits': "),
    ((256, "3"), OverflowError, "out of range integral type conversion attempted"),
    ((1,), TypeError, None),
])
async def test_command_argument_errors(hand, client, method, args, error, text):
    check_raised_at_the_call(hand, client, method, args, error, text)


async def test_keyword_arguments(hand, client):
    assert await client.touch_sensor_setup(slave_id=1, bits=1) == ()
    assert await client.get_touch_sensor_status(slave_id=1) != []
    assert [r.address for r in served(hand)] == [4110, 4000]


# ---- records ---------------------------------------------------------------------------------------------

STATUS_FIELDS = ["normal_force1", "normal_force2", "normal_force3", "tangential_force1", "tangential_force2",
                 "tangential_force3", "tangential_direction1", "tangential_direction2", "tangential_direction3",
                 "self_proximity1", "self_proximity2", "mutual_proximity", "status"]


def test_touch_sensor_status_record():
    values = [1, 2, 3, 4, 5, 6, 7, 8, 65535, 4294967295, 0, 12, 0]
    s = orvik.TouchSensorStatus(*values)
    assert [getattr(s, f) for f in STATUS_FIELDS] == values
    assert orvik.TouchSensorStatus.__text_signature__ == "(" + ", ".join(STATUS_FIELDS) + ")"
    assert s.description == s.desc() == (
        "TouchSensorStatus {" + LINE + "normal_force1: 1, normal_force2: 2, normal_force3: 3," + LINE
        + "tangential_force1: 4, tangential_force2: 5, tangential_force3: 6," + LINE
        + "tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 65535," + LINE
        + "self_proximity1: 4294967295, self_proximity2: 0, mutual_proximity: 12," + LINE + "status: 0" + CLOSE)
    assert orvik.TouchSensorStatus(**dict(zip(STATUS_FIELDS, values))).description == s.description


@pytest.mark.parametrize("status, normal, abnormal", [(0, True, False), (1, False, True), (2, False, False)])
def test_touch_sensor_status_predicates(status, normal, abnormal):
    s = orvik.TouchSensorStatus(*([0] * 12 + [status]))
    assert (s.is_normal, s.is_abnormal) == (normal, abnormal)


@pytest.mark.parametrize("index, value, error", [(9, 4294967296, OverflowError), (9, -1, OverflowError),
                                                 (0, 65536, OverflowError), (12, "0", TypeError)])
def test_touch_sensor_status_refuses_values_outside_their_width(index, value, error):
    values = [0] * 13
    values[index] = value
    with pytest.raises(error):
        orvik.TouchSensorStatus(*values)


def test_touch_raw_data_record():
    raw = orvik.TouchRawData([1, 2], [], (), range(0), [4294967295])
    assert (raw.thumb, raw.index, raw.middle, raw.ring, raw.pinky) == ([1, 2], [], [], [], [4294967295])
    assert raw.description == raw.desc() == (
        "TouchRawData {" + LINE + "thumb: [1, 2]," + LINE + "index: []," + LINE + "middle: []," + LINE
        + "ring: []," + LINE + "pinky: [4294967295]," + CLOSE)
    with pytest.raises(TypeError, match="^argument 'ring': "):
        orvik.TouchRawData([], [], [], "12", [])
    with pytest.raises(OverflowError):
        orvik.TouchRawData([], [4294967296], [], [], [])
    with pytest.raises(AttributeError):
        raw.thumb = [3]
