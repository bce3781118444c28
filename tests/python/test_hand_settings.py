"""The hand's settings against the simulated hand, for every firmware type: force level, LED,
turbo, calibration, the default gestures' reset, and the second generation's finger limits and
parameters; with the method wrappers' arguments."""
import numpy
import pytest

from support.hand_support import (FINGERS, FW, MODBUS_TYPES, NOT_MODBUS, NOT_V2, READ_HOLDING, SimHand,
                          WRITE_MULTIPLE, WRITE_SINGLE, api_records, check_a_hand_that_never_answers,
                          check_raised_at_the_call, firmware, fw, generation_of, hand_and_client,
                          is_breakdown, setup, traffic)  # noqa: F401
from vexa_device_sdk import orvik

F = orvik.FingerId
RESET_CODE = 0xA5A5  # the confirmation the hand wants in both reset registers


async def run(client, method, args):
    """("ok", value) or ("breakdown", message)."""
    try:
        return ("ok", await getattr(client, method)(1, *args))
    except Exception as e:  # noqa: BLE001
        assert is_breakdown(e), repr(e)
        return ("breakdown", str(e))


# method, arguments, then per firmware kind (first generation, second generation, protobuf): the
# traffic, or the breakdown text, or ("none", result) for a call that sends nothing.
SETTINGS = [
    ("get_force_level", (), [(READ_HOLDING, 1002, 1, [])], ("none", orvik.ForceLevel.Normal),
     ("none", orvik.ForceLevel.Normal)),
    ("set_force_level", (orvik.ForceLevel.Full,), [(WRITE_SINGLE, 1002, 1, [3])], ("none", ()), ("none", ())),
    ("get_led_info", (), [(READ_HOLDING, 1022, 1, [])], [(READ_HOLDING, 1064, 1, [])], NOT_MODBUS),
    ("set_led_info", (orvik.LedInfo(orvik.LedColor.G, orvik.LedMode.Blink2Hz),), [(WRITE_SINGLE, 1022, 1, [0x0602])],
     [(WRITE_SINGLE, 1064, 1, [0x0602])], NOT_MODBUS),
    ("get_turbo_config", (), [(READ_HOLDING, 1031, 2, [])], [(READ_HOLDING, 1066, 2, [])], NOT_MODBUS),
    ("set_turbo_config", (orvik.TurboConfig(100, 2000),), [(WRITE_MULTIPLE, 1031, 2, [100, 2000])],
     [(WRITE_MULTIPLE, 1066, 2, [100, 2000])], NOT_MODBUS),
    ("get_turbo_mode_enabled", (), [(READ_HOLDING, 1030, 1, [])], [(READ_HOLDING, 1065, 1, [])], NOT_MODBUS),
    ("get_auto_calibration_enabled", (), [(READ_HOLDING, 1033, 1, [])], [(READ_HOLDING, 1068, 1, [])], NOT_MODBUS),
    ("set_turbo_mode_enabled", (True,), [(WRITE_SINGLE, 1030, 1, [1])], [(WRITE_SINGLE, 1065, 1, [1])], NOT_MODBUS),
    ("set_turbo_mode_enabled", (False,), [(WRITE_SINGLE, 1030, 1, [0])], [(WRITE_SINGLE, 1065, 1, [0])], NOT_MODBUS),
    ("set_position_auto_calibration", (True,), [(WRITE_SINGLE, 1033, 1, [1]), (WRITE_SINGLE, 1009, 1, [1])],
     [(WRITE_SINGLE, 1068, 1, [1]), (WRITE_SINGLE, 1009, 1, [1])], NOT_MODBUS),
    ("set_position_auto_calibration", (False,), [(WRITE_SINGLE, 1033, 1, [0]), (WRITE_SINGLE, 1009, 1, [1])],
     [(WRITE_SINGLE, 1068, 1, [0]), (WRITE_SINGLE, 1009, 1, [1])], NOT_MODBUS),
    ("calibrate_position", (), [(WRITE_SINGLE, 1034, 1, [1])], [(WRITE_SINGLE, 1069, 1, [1])], NOT_MODBUS),
    ("reset_default_gesture", (), NOT_V2, [(WRITE_SINGLE, 902, 1, [RESET_CODE])], NOT_V2),
]


@pytest.mark.parametrize("method, args, v1, v2, proto", SETTINGS, ids=[f"{s[0]}{i}" for i, s in enumerate(SETTINGS)])
async def test_register_traffic_of_each_firmware_type(setup, fw, method, args, v1, v2, proto):
    hand, client = setup
    expected = v2 if fw == FW.V2Standard else proto if fw == FW.RS485Protobuf else v1
    kind, value = await run(client, method, args)
    if isinstance(expected, str):
        assert kind == "breakdown" and value.endswith(expected)
        assert hand.requests == []
    elif isinstance(expected, tuple):
        assert (kind, value) == ("ok", expected[1])
        assert hand.requests == []
    else:
        assert kind == "ok"
        assert traffic(hand) == expected
        assert all(r.slave == 1 for r in hand.requests)
    if fw == FW.V2Standard:
        # On the second generation 1030 to 1034 hold motion and speed registers: never touched here.
        assert not [r for r in hand.requests if 1030 <= r.address <= 1034]


@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V1Touch], ids=repr)
@pytest.mark.parametrize("word, expected", [(0x0003, orvik.ForceLevel.Full), (0x0102, orvik.ForceLevel.Normal),
                                            (0x0001, orvik.ForceLevel.Small), (0x0000, "ForceLevel"),
                                            (0x0004, "ForceLevel")])
async def test_force_level_of_the_register(fw_type, word, expected):
    with SimHand(generation="v1") as hand, firmware(fw_type):
        hand.holding[1002] = word
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        kind, value = await run(client, "get_force_level", ())
        if isinstance(expected, str):
            assert kind == "breakdown" and value.endswith("Invalid value for enum " + expected)
        else:
            assert value == expected and type(value) is orvik.ForceLevel


@pytest.mark.parametrize("fw_type", MODBUS_TYPES, ids=repr)
@pytest.mark.parametrize("word, expected", [(0x0307, (orvik.LedColor.RGB, orvik.LedMode.Blink)),
                                            (0x0203, (orvik.LedColor.RG, orvik.LedMode.Keep)),
                                            (0x0008, "LedColor"), (0x0700, "LedMode"), (0x0808, "LedColor")])
async def test_led_word(fw_type, word, expected):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        hand.holding[1064 if fw_type == FW.V2Standard else 1022] = word
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        kind, value = await run(client, "get_led_info", ())
        if isinstance(expected, str):
            assert kind == "breakdown" and value.endswith("Invalid value for enum " + expected)
        else:
            assert type(value) is orvik.LedInfo and (value.color, value.mode) == expected


@pytest.mark.parametrize("fw_type", MODBUS_TYPES, ids=repr)
async def test_turbo_config_round_trip(fw_type):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        first = 1066 if fw_type == FW.V2Standard else 1031
        hand.holding[first], hand.holding[first + 1] = 0xFFFF, 0
        turbo = await client.get_turbo_config(1)
        assert (turbo.interval, turbo.duration) == (65535, 0)
        await client.set_turbo_config(1, orvik.TurboConfig(300, 50))
        turbo = await client.get_turbo_config(1)
        assert (turbo.interval, turbo.duration) == (300, 50)
        await client.set_turbo_mode_enabled(1, True)
        assert await client.get_turbo_mode_enabled(1) is True
        await client.set_position_auto_calibration(1, False)
        assert await client.get_auto_calibration_enabled(1) is False


async def test_a_failed_calibration_write_sends_no_restart():
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        hand.fault("silent", count=None, address=1068)
        with pytest.raises(RuntimeError) as e:
            await client.set_position_auto_calibration(1, True)
        assert str(e.value) == ("Error setting position auto calibration: "
                                "write_single_register(address: 1068, value: 1) failed after 3 attempts")
        assert hand.seen(address=1009) == []


SETTING_FAILURES = [
    (FW.V1Touch, "get_force_level", (), "Error getting force level: ",
     "read_holding_registers(address: 1002, count: 1)"),
    (FW.V1Touch, "set_force_level", (orvik.ForceLevel.Small,), "Error setting force level: ",
     "write_single_register(address: 1002, value: 1)"),
    (FW.V2Standard, "get_led_info", (), "Error getting led info: ", "read_holding_registers(address: 1064, count: 1)"),
    (FW.V1Standard, "set_led_info", (orvik.LedInfo(orvik.LedColor.R, orvik.LedMode.Blink),),
     "Error setting led info: ", "write_single_register(address: 1022, value: 769)"),
    (FW.V2Standard, "get_turbo_config", (), "Error getting turbo config: ",
     "read_holding_registers(address: 1066, count: 2)"),
    (FW.V1Touch, "set_turbo_config", (orvik.TurboConfig(1, 2),), "Error setting turbo config: ",
     "write_multiple_registers(address: 1031, data: [1, 2])"),
    (FW.V1Touch, "set_turbo_mode_enabled", (True,), "Error setting turbo mode enabled: ",
     "write_single_register(address: 1030, value: 1)"),
    (FW.V1Touch, "calibrate_position", (), "Error setting manual calibration: ",
     "write_single_register(address: 1034, value: 1)"),
    (FW.V2Standard, "reset_default_gesture", (), "Error resetting default gesture: ",
     f"write_single_register(address: 902, value: {RESET_CODE})"),
    (FW.V2Standard, "get_finger_min_position", (F.Thumb,), "Error getting finger min position: ",
     "read_holding_registers(address: 946, count: 1)"),
    (FW.V2Standard, "get_finger_max_position", (F.Thumb,), "Error getting finger max position: ",
     "read_holding_registers(address: 952, count: 1)"),
    (FW.V2Standard, "get_finger_max_current", (F.Thumb,), "Error getting finger max current: ",
     "read_holding_registers(address: 964, count: 1)"),
    (FW.V2Standard, "get_finger_max_speed", (F.Thumb,), "Error getting finger max speed: ",
     "read_holding_registers(address: 958, count: 1)"),
    (FW.V2Standard, "get_finger_protect_current", (F.Thumb,), "Error getting finger protected current: ",
     "read_holding_registers(address: 930, count: 1)"),
    (FW.V2Standard, "set_finger_min_position", (F.Thumb, 1), "Error setting finger min position: ",
     "write_multiple_registers(address: 938, data: [0, 1])"),
    (FW.V2Standard, "set_finger_max_position", (F.Thumb, 1), "Error setting finger max position: ",
     "write_multiple_registers(address: 940, data: [0, 1])"),
    (FW.V2Standard, "set_finger_max_speed", (F.Thumb, 1), "Error setting finger max speed: ",
     "write_multiple_registers(address: 942, data: [0, 1])"),
    (FW.V2Standard, "set_finger_max_current", (F.Thumb, 1), "Error setting finger max current: ",
     "write_multiple_registers(address: 944, data: [0, 1])"),
    (FW.V2Standard, "set_finger_protect_current", (F.Thumb, 1), "Error setting finger protected current: ",
     "write_single_register(address: 930, value: 1)"),
    (FW.V2Standard, "set_finger_unit_mode", (orvik.FingerUnitMode.Physical,), "Error setting finger unit mode: ",
     "write_single_register(address: 937, value: 1)"),
    (FW.V2Standard, "get_finger_unit_mode", (), "Error getting finger unit mode: ",
     "read_holding_registers(address: 937, count: 1)"),
    (FW.V2Standard, "get_thumb_aux_lock_current", (), "Error getting thumb aux lock current: ",
     "read_holding_registers(address: 936, count: 1)"),
    (FW.V2Standard, "set_thumb_aux_lock_current", (5,), "Error setting thumb aux lock current: ",
     "write_single_register(address: 936, value: 5)"),
]


@pytest.mark.parametrize("fw_type, method, args, prefix, request_text", SETTING_FAILURES,
                         ids=[f[1] for f in SETTING_FAILURES])
async def test_a_hand_that_never_answers(fw_type, method, args, prefix, request_text):
    await check_a_hand_that_never_answers(fw_type, method, args, prefix, request_text)


# A whole reply that carries fewer registers than the read asked for fails the operation with its
# own text; nothing past the reply is taken for a register.
SHORT_REPLIES = [
    (FW.V1Touch, "get_turbo_config", (), 1, "Error getting turbo config: ",
     "read_holding_registers(address: 1031, count: 2)"),
    (FW.V2Standard, "get_turbo_config", (), 1, "Error getting turbo config: ",
     "read_holding_registers(address: 1066, count: 2)"),
    (FW.V1Standard, "get_force_level", (), 0, "Error getting force level: ",
     "read_holding_registers(address: 1002, count: 1)"),
    (FW.V2Standard, "get_led_info", (), 0, "Error getting led info: ", "read_holding_registers(address: 1064, count: 1)"),
    (FW.V2Standard, "get_finger_unit_mode", (), 0, "Error getting finger unit mode: ",
     "read_holding_registers(address: 937, count: 1)"),
    (FW.V2Standard, "get_finger_max_speed", (F.Pinky,), 0, "Error getting finger max speed: ",
     "read_holding_registers(address: 963, count: 1)"),
]


@pytest.mark.parametrize("fw_type, method, args, keep, prefix, request_text", SHORT_REPLIES,
                         ids=[f"{s[1]}-{s[0]!r}" for s in SHORT_REPLIES])
async def test_a_reply_with_too_few_registers(fw_type, method, args, keep, prefix, request_text):
    with hand_and_client(fw_type) as (hand, client):
        hand.fault("few", count=None, keep=keep)
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)(1, *args)
        assert str(e.value) == prefix + request_text + " failed after 3 attempts"
        # The hand may take up the last one late.
        assert [r.fault for r in hand.wait_for_requests(3)] == ["few"] * 3
        hand.clear_faults()
        await getattr(client, method)(1, *args)  # the client is still usable


# ---- finger limits and parameters (second generation) ---------------------------------------------

def limit_traffic(finger):
    n = int(finger)
    return [
        ("get_finger_min_position", (finger,), [(READ_HOLDING, 945 + n, 1, [])]),
        ("get_finger_max_position", (finger,), [(READ_HOLDING, 951 + n, 1, [])]),
        ("get_finger_max_current", (finger,), [(READ_HOLDING, 963 + n, 1, [])]),
        ("get_finger_max_speed", (finger,), [(READ_HOLDING, 957 + n, 1, [])]),
        ("get_finger_protect_current", (finger,), [(READ_HOLDING, 929 + n, 1, [])]),
        ("set_finger_min_position", (finger, 100), [(WRITE_MULTIPLE, 938, 2, [n - 1, 100])]),
        ("set_finger_max_position", (finger, 65535), [(WRITE_MULTIPLE, 940, 2, [n - 1, 65535])]),
        ("set_finger_max_speed", (finger, 500), [(WRITE_MULTIPLE, 942, 2, [n - 1, 500])]),
        ("set_finger_max_current", (finger, 1000), [(WRITE_MULTIPLE, 944, 2, [n - 1, 1000])]),
        ("set_finger_protect_current", (finger, 500), [(WRITE_SINGLE, 929 + n, 1, [500])]),
    ]


PARAMETERS = [
    ("set_finger_unit_mode", (orvik.FingerUnitMode.Physical,), [(WRITE_SINGLE, 937, 1, [1])]),
    ("set_finger_unit_mode", (orvik.FingerUnitMode.Normalized,), [(WRITE_SINGLE, 937, 1, [0])]),
    ("get_finger_unit_mode", (), [(READ_HOLDING, 937, 1, [])]),
    ("get_thumb_aux_lock_current", (), [(READ_HOLDING, 936, 1, [])]),
    ("set_thumb_aux_lock_current", (500,), [(WRITE_SINGLE, 936, 1, [500])]),
]


@pytest.mark.parametrize("finger", FINGERS, ids=repr)
async def test_limits_of_each_finger(finger):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        for method, args, expected in limit_traffic(finger):
            hand.requests.clear()
            value = await getattr(client, method)(1, *args)
            assert traffic(hand) == expected, method
            if method.startswith("get_"):
                assert value == hand.holding[expected[0][1]] and type(value) is int
            else:
                assert value == ()


@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V1Touch, FW.RS485Protobuf], ids=repr)
async def test_limits_and_parameters_are_second_generation_only(fw_type):
    with SimHand(generation="v1") as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        for method, args, _ in limit_traffic(F.Index) + PARAMETERS:
            kind, value = await run(client, method, args)
            assert kind == "breakdown" and value.endswith(NOT_V2), method
        assert hand.requests == []


@pytest.mark.parametrize("method, args, expected", PARAMETERS, ids=[p[0] for p in PARAMETERS])
async def test_parameter_traffic(method, args, expected):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert (await run(client, method, args))[0] == "ok"
        assert traffic(hand) == expected


@pytest.mark.parametrize("word, expected", [(0x0101, orvik.FingerUnitMode.Physical),
                                            (0x0100, orvik.FingerUnitMode.Normalized), (2, None)])
async def test_unit_mode_of_the_register(word, expected):
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        hand.holding[937] = word
        hand.holding[936] = 0xFFFF
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        kind, value = await run(client, "get_finger_unit_mode", ())
        if expected is None:
            assert kind == "breakdown" and value.endswith("Invalid value for enum FingerUnitMode")
        else:
            assert value == expected and type(value) is orvik.FingerUnitMode and value is not expected
        assert await client.get_thumb_aux_lock_current(1) == 65535


def test_records_of_the_settings(python_run):
    api = api_records(python_run, "settings")
    assert api == [
        ("INFO", "get_led_info color: 7, mode: 3"),
        ("INFO", "set_force_level: Full"),
        ("WARNING", "send reboot command"),
        ("WARNING", "get_force_level: deprecated for current firmware, return normal"),
        ("INFO", "set_force_level: Small"),
        ("WARNING", "set_force_level: deprecated for current firmware"),
        ("DEBUG", "get_finger_min_position: Pinky"),
        ("DEBUG", "get_finger_protect_current: Pinky, addr: 935"),
        ("DEBUG", "set_finger_max_speed: Thumb, speed: 500"),
        ("DEBUG", "set_finger_protect_current, finger: Index, addr: 932, protected_current: 500"),
        ("DEBUG", "set_finger_unit_mode: Physical"),
        ("DEBUG", "get_finger_unit_mode: Physical"),
        ("DEBUG", "get_finger_protect_current, addr: 936"),
        ("DEBUG", "set_finger_protect_current, addr: 936, lock_current: 7"),
        ("DEBUG", "set_finger_max_current: Middle, current: 1000"),
    ]


# ---- method wrappers -------------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    ("set_force_level", (1, 3), TypeError, "argument 'force_level': 'int' object cannot be converted to 'ForceLevel'"),
    ("set_led_info", (1, (orvik.LedColor.R, orvik.LedMode.Blink)), TypeError,
     "argument 'led_info': 'tuple' object cannot be converted to 'LedInfo'"),
    ("set_turbo_config", (1, {"interval": 1}), TypeError,
     "argument 'turbo_config': 'dict' object cannot be converted to 'TurboConfig'"),
    ("set_turbo_mode_enabled", (1, 1), TypeError, "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
    ("set_turbo_mode_enabled", (1, None), TypeError,
     "argument 'enabled': 'NoneType' object cannot be converted to 'PyBool'"),
    ("set_position_auto_calibration", (1, 0), TypeError,
     "argument 'enabled': 'int' object cannot be converted to 'PyBool'"),
    ("set_position_auto_calibration", (1, numpy.int8(1)), TypeError, "argument 'enabled': "),
    ("set_finger_unit_mode", (1, 1), TypeError,
     "argument 'mode': 'int' object cannot be converted to 'FingerUnitMode'"),
    ("get_finger_max_current", (1, 1), TypeError,
     "argument 'finger_id': 'int' object cannot be converted to 'FingerId'"),
    ("set_finger_protect_current", (1, F.Index, 65536), OverflowError,
     "out of range integral type conversion attempted"),
    ("set_thumb_aux_lock_current", (1, -1), OverflowError, "out of range integral type conversion attempted"),
    ("set_thumb_aux_lock_current", (1, "5"), TypeError, "argument 'lock_current': "),
    ("set_finger_max_position", (1, F.Thumb, -1), OverflowError, "out of range integral type conversion attempted"),
    ("get_finger_max_speed", (256, F.Thumb), OverflowError, "out of range integral type conversion attempted"),
    ("set_led_info", ("1", "bad"), TypeError, "argument 'slave_id': "),
    ("get_turbo_config", (-1,), OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("method, args, error, text", ARGUMENT_ERRORS, ids=[a[0] for a in ARGUMENT_ERRORS])
async def test_argument_errors_raise_at_the_call(method, args, error, text):
    with hand_and_client(FW.V2Standard) as (hand, client):
        check_raised_at_the_call(hand, client, method, args, error, text)


@pytest.mark.parametrize("flag, word", [(numpy.bool_(True), 1), (numpy.bool_(False), 0), (True, 1), (False, 0)])
async def test_flags_take_bool_and_numpy_bool(flag, word):
    with SimHand(generation="v1") as hand, firmware(FW.V1Touch):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.set_turbo_mode_enabled(slave_id=1, enabled=flag) == ()
        assert await client.set_position_auto_calibration(1, flag) == ()
        assert traffic(hand) == [(WRITE_SINGLE, 1030, 1, [word]), (WRITE_SINGLE, 1033, 1, [word]),
                                 (WRITE_SINGLE, 1009, 1, [1])]


async def test_record_arguments_are_copied_at_the_call():
    with SimHand(generation="v1") as hand, firmware(FW.V1Touch):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        led = orvik.LedInfo(orvik.LedColor.R, orvik.LedMode.Blink)
        pending = client.set_led_info(1, led)
        del led
        assert await pending == ()
        assert traffic(hand) == [(WRITE_SINGLE, 1022, 1, [0x0301])]
