"""Finger motion against the simulated hand, for every firmware type: positions, speeds, currents
and PWM values of one finger or all of them, the list rules, and the method wrappers' arguments."""

import numpy
import pytest

from support.hand_support import (FINGERS, FW, NOT_MODBUS, NOT_V2, READ_INPUT, SimHand, WRITE_MULTIPLE, WRITE_SINGLE,
                          check_a_hand_that_never_answers, check_raised_at_the_call, firmware, fw,
                          generation_of, hand_and_client, is_breakdown, run_logged, setup, traffic)  # noqa: F401
from vexa_device_sdk import orvik
from support.wait_support import until

F = orvik.FingerId


class Broke(str):
    """The message of a breakdown raised by an awaitable."""


async def outcome(call):
    """The awaited result, or the breakdown's message as a Broke."""
    try:
        return await call
    except Exception as e:  # noqa: BLE001 - the bridge's panic exception
        assert is_breakdown(e), repr(e)
        return Broke(str(e))


def broke_with(result, text):
    return isinstance(result, Broke) and result.endswith(text)


def breaks(text):
    return ("breakdown", text)


# method, arguments, then the traffic on the first generation and on the second (or the breakdown).
MOTION = [
    ("set_finger_positions", ([10, 20, 30, 40, 50, 60],),
     [(WRITE_MULTIPLE, 1010, 6, [10, 20, 30, 40, 50, 60])], [(WRITE_MULTIPLE, 1070, 3, [5130, 10270, 15410])]),
    ("set_finger_positions", ([255, 0, 1, 255, 128, 7],),
     [(WRITE_MULTIPLE, 1010, 6, [255, 0, 1, 255, 128, 7])], [(WRITE_MULTIPLE, 1070, 3, [0x00FF, 0xFF01, 0x0780])]),
    ("set_finger_positions", ([700, 800],), [(WRITE_MULTIPLE, 1010, 2, [700, 800])],
     breaks("invalid positions length")),
    ("set_finger_speed", (F.Pinky, -1), [(WRITE_SINGLE, 1021, 1, [65535])], [(WRITE_MULTIPLE, 1058, 2, [5, 65535])]),
    ("set_finger_speed", (F.Thumb, 300), [(WRITE_SINGLE, 1016, 1, [300])], [(WRITE_MULTIPLE, 1058, 2, [0, 300])]),
    ("set_finger_speeds", ([1, -2, 3],), [(WRITE_MULTIPLE, 1016, 3, [1, 65534, 3])],
     [(WRITE_MULTIPLE, 1034, 3, [1, 65534, 3])]),
    ("set_finger_currents", ([-100] * 6,), breaks(NOT_V2), [(WRITE_MULTIPLE, 1040, 6, [65436] * 6)]),
    ("set_finger_pwms", ([100, -1],), breaks(NOT_V2), [(WRITE_MULTIPLE, 1046, 2, [100, 65535])]),
    ("set_finger_position", (F.Pinky, 700), [(WRITE_SINGLE, 1015, 1, [700])],
     [(WRITE_MULTIPLE, 1052, 3, [5, 700, 1000])]),
    ("set_finger_position_with_millis", (F.Thumb, 0, 0), breaks(NOT_V2), [(WRITE_MULTIPLE, 1052, 3, [0, 0, 0])]),
    ("set_finger_position_with_millis", (F.Pinky, 500, 800), breaks(NOT_V2),
     [(WRITE_MULTIPLE, 1052, 3, [5, 500, 800])]),
    ("set_finger_position_with_speed", (F.Index, 500, 65535), breaks(NOT_V2),
     [(WRITE_MULTIPLE, 1055, 3, [2, 500, 65535])]),
    ("set_finger_positions_and_durations", ([10, 20, 30, 40, 50, 60], [1, 2, 3, 4, 5, 6]), breaks(NOT_V2),
     [(WRITE_MULTIPLE, 1010, 12, [10, 1, 20, 2, 30, 3, 40, 4, 50, 5, 60, 6])]),
    ("set_finger_positions_and_speeds", ([0] * 6, [0] * 6), breaks(NOT_V2), [(WRITE_MULTIPLE, 1022, 12, [0] * 12)]),
    ("set_finger_current", (F.Thumb, 0), breaks(NOT_V2), [(WRITE_MULTIPLE, 1060, 2, [0, 0])]),
    ("set_finger_pwm", (F.Index, -100), breaks(NOT_V2), [(WRITE_MULTIPLE, 1062, 2, [2, 0xFF9C])]),
]
MODBUS_ONLY = {"set_finger_positions", "set_finger_speed", "set_finger_speeds", "set_finger_position"}


@pytest.mark.parametrize("method, args, v1, v2", MOTION, ids=[f"{m[0]}{i}" for i, m in enumerate(MOTION)])
async def test_register_traffic_of_each_firmware_type(setup, fw, method, args, v1, v2):
    hand, client = setup
    if fw == FW.RS485Protobuf:
        expected = breaks(NOT_MODBUS if method in MODBUS_ONLY else NOT_V2)
    else:
        expected = v2 if fw == FW.V2Standard else v1
    result = await outcome(getattr(client, method)(1, *args))
    if isinstance(expected, tuple):
        assert broke_with(result, expected[1])
        assert hand.requests == []
        # The lock was released: the next call through the client is served.
        assert isinstance(await client.get_force_level(1), orvik.ForceLevel)
    else:
        assert result == ()
        assert traffic(hand) == expected
        assert all(r.slave == 1 for r in hand.requests)


@pytest.mark.parametrize("finger", FINGERS, ids=repr)
@pytest.mark.parametrize("fw_type", [FW.V1Touch, FW.V2Standard], ids=repr)
async def test_each_finger_is_addressed_by_its_number(finger, fw_type):
    n = int(finger)
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        await client.set_finger_speed(1, finger, -300)
        await client.set_finger_position(1, finger, 42)
        if fw_type == FW.V2Standard:
            await client.set_finger_current(1, finger, 7)
            await client.set_finger_pwm(1, finger, -7)
            assert traffic(hand) == [(WRITE_MULTIPLE, 1058, 2, [n - 1, 65236]),
                                     (WRITE_MULTIPLE, 1052, 3, [n - 1, 42, 1000]),
                                     (WRITE_MULTIPLE, 1060, 2, [n - 1, 7]),
                                     (WRITE_MULTIPLE, 1062, 2, [n - 1, 65529])]
        else:
            assert traffic(hand) == [(WRITE_SINGLE, 1015 + n, 1, [65236]), (WRITE_SINGLE, 1009 + n, 1, [42])]
        # The hand's live positions follow the target.
        assert (await client.get_finger_positions(1))[n - 1] == 42


# ---- list rules ------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, text", [("set_finger_speeds", "Error setting finger speeds: "),
                                          ("set_finger_currents", "Error setting finger currents: "),
                                          ("set_finger_pwms", "Error setting finger pwms: ")])
@pytest.mark.parametrize("values, reason", [
    ([], "empty list: give 1 to 6 values, one per finger"),
    ([1] * 7, "7 values for 6 fingers: give 1 to 6 values, one per finger"),
    (range(200), "200 values for 6 fingers: give 1 to 6 values, one per finger"),
])
async def test_per_finger_lists_are_refused_at_the_call(setup, fw, method, text, values, reason):
    hand, client = setup
    with pytest.raises(RuntimeError) as e:
        getattr(client, method)(1, values)  # raises before any awaitable exists
    assert str(e.value) == text + reason
    # Nothing went out: a call made afterwards queues behind anything the refused one started,
    # and its read is all the hand sees (a retry of it aside). The protobuf firmware reads nothing.
    if fw == FW.RS485Protobuf:
        assert hand.requests == []
    else:
        assert await client.get_device_sn(1) == "VXH-SIM-000123"
        assert {(r.function, r.address) for r in hand.requests} == {(READ_INPUT, 3010)}


@pytest.mark.parametrize("count", [1, 6])
async def test_one_to_six_values_pass_the_list_rule(count):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.set_finger_pwms(1, list(range(count))) == ()
        assert traffic(hand) == [(WRITE_MULTIPLE, 1046, count, list(range(count)))]


@pytest.mark.parametrize("values", [[], [1] * 7])
async def test_first_generation_positions_follow_the_list_rule(values):
    with SimHand(generation="v1") as hand, firmware(FW.V1Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        with pytest.raises(RuntimeError) as e:
            await client.set_finger_positions(1, values)
        reason = "empty list" if not values else "7 values for 6 fingers"
        assert str(e.value).startswith("Error setting finger positions: " + reason)
        assert hand.requests == []


@pytest.mark.parametrize("values", [[], [1] * 5, [1] * 7])
async def test_second_generation_positions_need_exactly_six(values):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert broke_with(await outcome(client.set_finger_positions(1, values)), "invalid positions length")
        assert hand.requests == []


@pytest.mark.parametrize("positions, finger", [([256, 0, 0, 0, 0, 0], 1), ([0, 0, 0, 0, 0, 65535], 6),
                                               ([1, 2, 300, 4, 5, 6], 3)])
async def test_second_generation_positions_must_fit_a_byte(positions, finger):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        with pytest.raises(RuntimeError) as e:
            await client.set_finger_positions(1, positions)
        value = positions[finger - 1]
        assert str(e.value) == (f"Error setting finger positions: position {value} of finger {finger} "
                                "does not fit in a byte (0 to 255)")
        assert hand.requests == []


@pytest.mark.parametrize("method, second", [("set_finger_positions_and_durations", "durations"),
                                            ("set_finger_positions_and_speeds", "speeds")])
async def test_pair_blocks_need_six_pairs(method, second):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        call = getattr(client, method)
        with pytest.raises(RuntimeError) as e:
            call(1, [1] * 6, [1] * 5)
        assert str(e.value) == f"Positions and {second} must have the same length"
        for n in (0, 5, 7):
            assert broke_with(await outcome(call(1, [1] * n, [1] * n)), "invalid positions length")
        assert hand.requests == []


# ---- failures ---------------------------------------------------------------------------------------

FAILURES = [
    (FW.V1Touch, "set_finger_positions", ([1, 2],), "Error setting finger positions: ",
     "write_multiple_registers(address: 1010, data: [1, 2])"),
    (FW.V1Touch, "set_finger_speed", (F.Ring, -5), "Error setting finger speed: ",
     "write_single_register(address: 1020, value: 65531)"),
    (FW.V2Standard, "set_finger_speeds", ([5],), "Error setting finger speeds: ",
     "write_multiple_registers(address: 1034, data: [5])"),
    (FW.V2Standard, "set_finger_currents", ([5, 6],), "Error setting finger currents: ",
     "write_multiple_registers(address: 1040, data: [5, 6])"),
    (FW.V2Standard, "set_finger_pwms", ([5],), "Error setting finger pwms: ",
     "write_multiple_registers(address: 1046, data: [5])"),
    (FW.V1Standard, "set_finger_position", (F.Thumb, 1), "Error setting finger position: ",
     "write_single_register(address: 1010, value: 1)"),
    (FW.V2Standard, "set_finger_position_with_millis", (F.Thumb, 1, 2), "Error setting finger position_with_millis: ",
     "write_multiple_registers(address: 1052, data: [0, 1, 2])"),
    (FW.V2Standard, "set_finger_position_with_speed", (F.Thumb, 1, 2), "Error setting finger position_with_speed: ",
     "write_multiple_registers(address: 1055, data: [0, 1, 2])"),
    (FW.V2Standard, "set_finger_positions_and_durations", ([0] * 6, [1] * 6),
     "Error setting finger positions and durations: ", "write_multiple_registers(address: 1010, data: "
     "[0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1])"),
    (FW.V2Standard, "set_finger_positions_and_speeds", ([0] * 6, [1] * 6),
     "Error setting finger positions and speeds: ", "write_multiple_registers(address: 1022, data: "
     "[0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1])"),
    (FW.V2Standard, "set_finger_current", (F.Middle, 9), "Error setting finger current: ",
     "write_multiple_registers(address: 1060, data: [3, 9])"),
    (FW.V2Standard, "set_finger_pwm", (F.Middle, 9), "Error setting finger pwm: ",
     "write_multiple_registers(address: 1062, data: [3, 9])"),
]


@pytest.mark.parametrize("fw_type, method, args, prefix, request_text", FAILURES, ids=[f[1] for f in FAILURES])
async def test_a_hand_that_never_answers(fw_type, method, args, prefix, request_text):
    await check_a_hand_that_never_answers(fw_type, method, args, prefix, request_text)


def test_records_of_the_motion_commands(python_run):
    records, _ = run_logged(python_run, "motion_commands", generation="v1")
    api = [(level, msg) for name, level, msg in records
           if name == "vexa_device_sdk.orvik.api" and not msg.startswith("OrvikSDK initialized")]
    assert api == [
        ("DEBUG", "set_finger_positions: [1, 2, 3, 4, 5, 6]"),
        ("DEBUG", "set_finger_speed, finger: Ring, speed: -5"),
        ("DEBUG", "set_finger_speeds: [-1, 2]"),
        ("DEBUG", "set_finger_position, finger: Pinky, position: 700"),
        ("INFO", "set_finger_positions, reg_values: [5130, 10270, 15410]"),
        ("DEBUG", "set_finger_position, finger: Pinky, position: 700"),
        ("DEBUG", "set_finger_position, finger: Pinky, position: 700, milliseconds: 1000ms"),
        ("DEBUG", "set_finger_position, finger: Index, position: 5, speed: 6"),
        ("DEBUG", "set_finger_positions: [1, 1, 1, 1, 1, 1], durations: [2, 2, 2, 2, 2, 2]"),
        ("DEBUG", "set_finger_currents: [-100]"),
        ("DEBUG", "set_finger_pwms: [3]"),
        ("DEBUG", "set_finger_current: Thumb, current: -1"),
        ("DEBUG", "set_finger_pwm: Index, pwm: -100"),
    ]
    refused = [(level, msg) for name, level, msg in records if name == "vexa_device_sdk.python.orvik.modbus_client"]
    assert refused == [("ERROR", "Error setting finger speeds: empty list: give 1 to 6 values, one per finger")]


# ---- method wrappers -------------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    ("set_finger_speed", (1, 3, 500), TypeError,
     "argument 'finger_id': 'int' object cannot be converted to 'FingerId'"),
    ("set_finger_position", (1, F.Index, 65536), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_position", (1, F.Index, -1), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_pwm", (1, F.Index, 32768), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_current", (1, F.Index, -32769), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_position_with_millis", (1, F.Index, 1, 1.5), TypeError, "argument 'milliseconds': "),
    ("set_finger_position_with_speed", (1, F.Index, 1, -1), OverflowError,
     "out of range integral type conversion attempted"),
    ("set_finger_speeds", (1, "100"), TypeError, "argument 'speeds': "),
    ("set_finger_speeds", (1, [100, 2.5]), TypeError, "argument 'speeds': "),
    ("set_finger_pwms", (1, 5), TypeError, "argument 'pwms': "),
    ("set_finger_currents", (1, [1, 32768]), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_positions", (1, "abc"), TypeError, "argument 'positions': "),
    ("set_finger_positions", (1, [70000]), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_positions_and_speeds", (1, [1], "a"), TypeError, "argument 'speeds': "),
    # The first bad argument is reported, in signature order.
    ("set_finger_speed", (256, 3, 500), OverflowError, "out of range integral type conversion attempted"),
    ("set_finger_pwm", (1.0, "x", 1), TypeError, "argument 'slave_id': "),
    ("set_finger_positions_and_durations", ("x", [1] * 6, [1] * 5), TypeError, "argument 'slave_id': "),
]


@pytest.mark.parametrize("method, args, error, text", ARGUMENT_ERRORS, ids=[a[0] for a in ARGUMENT_ERRORS])
async def test_argument_errors_raise_at_the_call(method, args, error, text):
    with hand_and_client(FW.V2Standard) as (hand, client):
        check_raised_at_the_call(hand, client, method, args, error, text)


async def test_sequences_keywords_and_bool_slave_ids_are_accepted():
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.set_finger_speeds(1, (1, 2)) == ()
        assert await client.set_finger_positions(slave_id=True, positions=range(6)) == ()
        assert await client.set_finger_current(slave_id=1, finger_id=F.Ring, current=200) == ()
        assert await client.set_finger_pwms(1, numpy.array([1, -2], dtype=numpy.int16)) == ()
        assert traffic(hand) == [(WRITE_MULTIPLE, 1034, 2, [1, 2]), (WRITE_MULTIPLE, 1070, 3, [0x0100, 0x0302, 0x0504]),
                                 (WRITE_MULTIPLE, 1060, 2, [4, 200]), (WRITE_MULTIPLE, 1046, 2, [1, 65534])]


async def test_a_call_never_awaited_still_moves_the_finger():
    with SimHand(generation="v1") as hand, firmware(FW.V1Touch):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        client.set_finger_position(1, F.Middle, 99)
        await until(lambda: hand.seen(function=WRITE_SINGLE, address=1013))
        assert traffic(hand) == [(WRITE_SINGLE, 1013, 1, [99])]
