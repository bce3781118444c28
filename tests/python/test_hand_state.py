"""The motors' live state against the simulated hand (status record, positions, speeds, currents,
state codes) for every firmware type, and the MotorStatusData record class."""
import pytest

from support.hand_support import FW, MODBUS_TYPES, READ_INPUT, SimHand, firmware, generation_of, is_breakdown, traffic
from vexa_device_sdk import orvik

MS = orvik.MotorState


# method, the registers it reads, and the result for the hand's image below.
READS = [
    ("get_motor_status", (2000, 24), None),
    ("get_motor_state", (2018, 6), [0, 1, 2, 3, 0, 7]),
    ("get_finger_positions", (2000, 6), [80, 336, 65535, 0, 1, 2]),
    ("get_finger_speeds", (2006, 6), [-1, -32768, 100, 0, 32767, -2]),
    ("get_finger_currents", (2012, 6), [-1, 5, -5, 0, 0, 0]),
]
IMAGE = {2000: [80, 336, 65535, 0, 1, 2], 2006: [65535, 32768, 100, 0, 32767, 65534],
         2012: [0xFFFF, 5, 0xFFFB, 0, 0, 0], 2018: [0, 1, 2, 3, 0, 7]}


def load(hand, image):
    for first, values in image.items():
        for i, v in enumerate(values):
            hand.inputs[first + i] = v


@pytest.mark.parametrize("fw_type", MODBUS_TYPES, ids=repr)
@pytest.mark.parametrize("method, read, expected", READS, ids=[r[0] for r in READS])
async def test_reads_of_each_generation(fw_type, method, read, expected):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        load(hand, IMAGE)
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        value = await getattr(client, method)(1)
        assert traffic(hand) == [(READ_INPUT, read[0], read[1], [])]
        if expected is None:
            assert type(value) is orvik.MotorStatusData
            assert value.positions == bytes([80, 80, 255, 0, 1, 2])
            assert value.speeds == [-1, 0, 100, 0, -1, -2]
            assert value.currents == [-1, 5, -5, 0, 0, 0]
            assert value.states == [MS.Idle, MS.Running, MS.Stall, MS.Turbo, MS.Idle, MS.Turbo]
        else:
            assert value == expected
            assert all(type(v) is int for v in value)


@pytest.mark.parametrize("states, expected", [
    ([0, 1, 2, 3, 4, 258], [MS.Idle, MS.Running, MS.Stall, MS.Turbo, MS.Turbo, MS.Stall]),
    ([0x0107, 0xFF00, 0xFFFF, 3, 2, 1], [MS.Turbo, MS.Idle, MS.Turbo, MS.Turbo, MS.Stall, MS.Running]),
])
async def test_motor_states_take_the_low_byte_and_clamp(states, expected):
    with SimHand(generation="v1") as hand, firmware(FW.V1Standard):
        load(hand, {2018: states})
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        status = await client.get_motor_status(1)
        assert status.states == expected
        assert await client.get_motor_state(1) == states, "the plain query returns the codes unchanged"


async def test_status_predicates_of_a_read_record():
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        load(hand, {2000: [0] * 6, 2012: [0] * 6, 2018: [0] * 6})
        status = await client.get_motor_status(1)
        assert (status.is_idle, status.is_opened, status.is_closed) == (True, True, False)
        load(hand, {2000: [55, 55, 99, 99, 99, 95], 2012: [0x0100] * 6, 2018: [1] * 6})
        status = await client.get_motor_status(1)
        assert (status.is_idle, status.is_opened, status.is_closed) == (False, False, True)


@pytest.mark.parametrize("method", [r[0] for r in READS])
async def test_protobuf_firmware_breaks_the_reads_down(method):
    with SimHand(generation="v1") as hand, firmware(FW.RS485Protobuf):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        with pytest.raises(Exception) as e:
            await getattr(client, method)(1)
        assert is_breakdown(e.value) and str(e.value).endswith("assertion failed: Self::is_modbus()")
        assert hand.requests == []


FAILURES = [("get_motor_status", "Error getting finger status: ", 2000, 24),
            ("get_motor_state", "Error getting motor state: ", 2018, 6),
            ("get_finger_positions", "Error getting finger positions: ", 2000, 6),
            ("get_finger_speeds", "Error getting finger speeds: ", 2006, 6),
            ("get_finger_currents", "Error getting finger currents: ", 2012, 6)]


@pytest.mark.parametrize("method, prefix, address, count", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("fault", ["silent", "short", "few", "exception"])
async def test_failed_and_short_replies(method, prefix, address, count, fault):
    with SimHand(generation="v1") as hand, firmware(FW.V1Touch):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        # A reply cut short, or a whole one that carries fewer registers than asked, is refused
        # like silence: nothing is read past what came back.
        hand.fault(fault, count=None, keep=3 if fault == "few" else 9)
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)(1)
        request = f"read_input_registers(address: {address}, count: {count})"
        assert str(e.value) == f"{prefix}{request} failed after 3 attempts"
        assert len(hand.wait_for_requests(3)) == 3  # the hand may take up the last one late
        hand.clear_faults()
        assert len(await client.get_finger_positions(1)) == 6


# ---- the record class ------------------------------------------------------------------------------

def test_record_construction_and_fields():
    record = orvik.MotorStatusData([0] * 6, [-1, 127, 0, 0, 0, 0], [5, -5, 0, 0, 0, 0], [0, 1, 2, 3, 4, 255])
    assert record.positions == bytes(6) and type(record.positions) is bytes
    assert record.speeds == [-1, 127, 0, 0, 0, 0]
    assert record.currents == [5, -5, 0, 0, 0, 0]
    assert record.states == [MS.Idle, MS.Running, MS.Stall, MS.Turbo, MS.Turbo, MS.Turbo]
    assert record.desc() == record.description
    assert "speeds: [-1, 127, 0, 0, 0, 0],\n" in record.description
    assert "currents: [5, -5, 0, 0, 0, 0],\n" in record.description
    by_keyword = orvik.MotorStatusData(positions=b"\x01\x02", speeds=(1,), currents=range(2), states=[])
    assert (by_keyword.positions, by_keyword.speeds, by_keyword.currents, by_keyword.states) == (b"\x01\x02", [1],
                                                                                              [0, 1], [])


@pytest.mark.parametrize("record, idle, opened, closed", [
    (([0] * 6, [0] * 6, [0] * 6, [0] * 6), True, True, False),
    (([55, 55, 99, 99, 99, 95], [1] * 6, [1] * 6, [1] * 6), False, False, True),
    (([55, 55, 99, 99, 99, 94], [1] * 6, [1] * 6, [1] * 6), False, False, False),
    (([], [], [], []), False, True, True),
    (([0] * 7, [0] * 7, [0] * 7, [0] * 7), False, True, False),
])
def test_record_predicates(record, idle, opened, closed):
    r = orvik.MotorStatusData(*record)
    assert (r.is_idle, r.is_opened, r.is_closed) == (idle, opened, closed)


def test_empty_record_text_form():
    r = orvik.MotorStatusData([], [], [], [])
    assert r.description == ("MotorStatusData {\n          \t positions: [],\n          \t speeds: [],\n"
                             "          \t currents: [],\n          \t states: [],\n      }")


@pytest.mark.parametrize("args, error, name", [
    (([256], [], [], []), OverflowError, None),
    (([], [-129], [], []), OverflowError, None),
    (([], [], [128], []), OverflowError, None),
    (([], [], [], [-1]), OverflowError, None),
    (([], [], [], [MS.Stall]), TypeError, "states"),
    (("abc", [], [], []), TypeError, "positions"),
    (([], [1.5], [], []), TypeError, "speeds"),
    (([], [], None, []), TypeError, "currents"),
])
def test_record_argument_errors(args, error, name):
    with pytest.raises(error) as e:
        orvik.MotorStatusData(*args)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")
    else:
        assert str(e.value) == "out of range integral type conversion attempted"


def test_record_class_shape():
    cls = orvik.MotorStatusData
    assert cls.__text_signature__ == "(positions, speeds, currents, states)"
    assert cls.positions.__doc__.startswith("Motor positions")
    assert (cls.speeds.__doc__, cls.currents.__doc__, cls.states.__doc__) == ("Motor speed", "Motor current",
                                                                             "Motor PWM\nMotor state")
    r = cls([1], [], [], [])
    for attribute in ("positions", "is_idle", "description"):
        with pytest.raises(AttributeError):
            setattr(r, attribute, None)
