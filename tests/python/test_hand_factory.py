"""Factory settings and the settings reset against the simulated hand: register traffic, results,
the limits that keep each write inside its field, firmware rules, failures and method arguments."""
import pytest

from support.hand_support import (FW, READ_HOLDING, SimHand, WRITE_MULTIPLE, WRITE_SINGLE, check_raised_at_the_call,
                          firmware, is_breakdown, served, traffic)
from vexa_device_sdk import orvik

LEVEL = orvik.ForceLevel
TAIL = " failed after 3 attempts"


@pytest.fixture
def hand():
    with SimHand(generation="v1") as h:
        for a in range(936, 978):
            h.holding[a] = a
        yield h


def ten(words):
    return words + [0] * (10 - len(words))


# (method, arguments, result, requests)
OPERATIONS = [
    ("factory_set_device_sn", ("abc",), (), [(WRITE_MULTIPLE, 920, 10, ten([0x6162, 0x6300]))]),
    ("factory_set_device_sn", ("",), (), [(WRITE_MULTIPLE, 920, 10, ten([]))]),
    ("factory_set_key", ("\u00e9t",), (), [(WRITE_MULTIPLE, 910, 10, ten([0xC3A9, 0x7400]))]),
    ("factory_set_key", ("k" * 20,), (), [(WRITE_MULTIPLE, 910, 10, [0x6B6B] * 10)]),
    ("factory_set_sku_type", (orvik.SkuType.SmallLeft,), (), [(WRITE_SINGLE, 901, 1, [4])]),
    ("factory_set_stall_durations", ([1, 2, 3],), (), [(WRITE_MULTIPLE, 936, 3, [1, 2, 3])]),
    ("factory_set_finger_pwms", (LEVEL.Small, [9] * 6), (), [(WRITE_MULTIPLE, 942, 6, [9] * 6)]),
    ("factory_set_finger_pwms", (LEVEL.Normal, [9]), (), [(WRITE_MULTIPLE, 948, 1, [9])]),
    ("factory_set_stall_currents", (LEVEL.Normal, (5, 6)), (), [(WRITE_MULTIPLE, 966, 2, [5, 6])]),
    ("factory_set_stall_currents", (LEVEL.Full, range(6)), (), [(WRITE_MULTIPLE, 972, 6, list(range(6)))]),
    ("factory_get_stall_durations", (), list(range(936, 942)), [(READ_HOLDING, 936, 6, [])]),
    ("factory_get_stall_currents", (LEVEL.Normal,), list(range(966, 972)), [(READ_HOLDING, 966, 6, [])]),
    ("factory_get_finger_pwms", (LEVEL.Full,), list(range(954, 960)), [(READ_HOLDING, 954, 6, [])]),
    ("factory_get_finger_pwms", (LEVEL.Small,), list(range(942, 948)), [(READ_HOLDING, 942, 6, [])]),
]


@pytest.mark.parametrize("method, args, result, requests", OPERATIONS)
async def test_each_operation(hand, client, method, args, result, requests):
    assert await getattr(client, method)(1, *args) == result
    assert traffic(hand) == requests


async def test_a_short_table_leaves_the_rest_unchanged(hand, client):
    await client.factory_set_finger_pwms(1, LEVEL.Small, [1, 2, 3])
    assert await client.factory_get_finger_pwms(1, LEVEL.Small) == [1, 2, 3, 945, 946, 947]
    assert hand.holding[948] == 948


# Lists and texts that would run into the next field are refused before anything is sent.
REFUSALS = [
    ("factory_set_stall_durations", ([1] * 7,), "Error setting stall durations: a per-finger list holds 1 to 6 values, not 7"),
    ("factory_set_stall_durations", ([],), "Error setting stall durations: a per-finger list holds 1 to 6 values, not 0"),
    ("factory_set_finger_pwms", (LEVEL.Small, [1] * 7),
     "Error setting finger pwms: a per-finger list holds 1 to 6 values, not 7"),
    ("factory_set_finger_pwms", (LEVEL.Full, []), "Error setting finger pwms: a per-finger list holds 1 to 6 values, not 0"),
    ("factory_set_stall_currents", (LEVEL.Normal, [1] * 18),
     "Error setting finger currents: a per-finger list holds 1 to 6 values, not 18"),
    ("factory_set_key", ("k" * 21,), "Error setting key: a text of 21 bytes does not fit its 20 bytes"),
    ("factory_set_device_sn", ("\u00e9" * 11,), "Error setting sn: a text of 22 bytes does not fit its 20 bytes"),
]


@pytest.mark.parametrize("method, args, text", REFUSALS)
async def test_writes_that_would_spill_are_refused(hand, client, method, args, text):
    before = dict(hand.holding)
    with pytest.raises(RuntimeError) as e:
        await getattr(client, method)(1, *args)
    assert str(e.value) == text
    assert hand.requests == [] and hand.holding == before


FAILURES = [
    ("factory_set_device_sn", ("a",),
     "Error setting sn: write_multiple_registers(address: 920, data: [24832, 0, 0, 0, 0, 0, 0, 0, 0, 0])"),
    ("factory_set_key", ("",), "Error setting key: write_multiple_registers(address: 910, data: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0])"),
    ("factory_set_sku_type", (orvik.SkuType.MediumLeft,), "Error setting sku type: write_single_register(address: 901, value: 2)"),
    ("factory_set_stall_durations", ([4],), "Error setting stall durations: write_multiple_registers(address: 936, data: [4])"),
    ("factory_set_finger_pwms", (LEVEL.Full, [4]), "Error setting finger pwms: write_multiple_registers(address: 954, data: [4])"),
    ("factory_set_stall_currents", (LEVEL.Small, [4]),
     "Error setting finger currents: write_multiple_registers(address: 960, data: [4])"),
    ("factory_get_stall_durations", (), "Error getting stall durations: read_holding_registers(address: 936, count: 6)"),
    ("factory_get_stall_currents", (LEVEL.Full,), "Error getting stall currents: read_holding_registers(address: 972, count: 6)"),
    ("factory_get_finger_pwms", (LEVEL.Normal,), "Error getting finger pwms: read_holding_registers(address: 948, count: 6)"),
]


@pytest.mark.parametrize("method, args, text", FAILURES, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)])
async def test_failure_texts(hand, client, method, args, text):
    hand.fault("silent", count=None)
    with pytest.raises(RuntimeError) as e:
        await getattr(client, method)(1, *args)
    assert str(e.value) == text + TAIL
    assert len(hand.wait_for_requests(3)) == 3  # the hand may take up the last one late


# ---- settings reset and firmware rules ------------------------------------------------------------

async def test_reset_default_settings_on_the_second_generation():
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.reset_default_settings(1) == ()
        assert traffic(hand) == [(WRITE_SINGLE, 903, 1, [42405])]
        hand.requests.clear()
        hand.fault("silent", count=None)
        with pytest.raises(RuntimeError) as e:
            await client.reset_default_settings(1)
        assert str(e.value) == "Error resetting default settings: write_single_register(address: 903, value: 42405)" + TAIL


V1_ONLY = [("factory_get_finger_pwms", (LEVEL.Small,)), ("factory_get_stall_currents", (LEVEL.Small,)),
           ("factory_get_stall_durations", ()), ("factory_set_finger_pwms", (LEVEL.Small, [1])),
           ("factory_set_stall_currents", (LEVEL.Small, [1])), ("factory_set_stall_durations", ([1],))]
ANY_MODBUS = [("factory_set_key", ("k",)), ("factory_set_device_sn", ("s",)),
              ("factory_set_sku_type", (orvik.SkuType.MediumRight,))]


@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V1Touch, FW.V2Standard, FW.RS485Protobuf])
async def test_firmware_rules(fw_type):
    v1 = fw_type in (FW.V1Standard, FW.V1Touch)
    with SimHand(generation="v1" if v1 else "v2") as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        cases = [(m, a, None if v1 else "assertion failed: Self::is_modbus_v1()") for m, a in V1_ONLY]
        cases += [(m, a, "assertion failed: Self::is_modbus()" if fw_type == FW.RS485Protobuf else None)
                  for m, a in ANY_MODBUS]
        cases += [("reset_default_settings", (), None if fw_type == FW.V2Standard
                   else "assertion failed: Self::is_modbus_v2()")]
        for method, args, breakdown in cases:
            hand.requests.clear()
            if breakdown:
                # The call still returns an awaitable; awaiting it breaks down.
                awaitable = getattr(client, method)(1, *args)
                with pytest.raises(Exception) as e:
                    await awaitable
                assert is_breakdown(e.value) and str(e.value).endswith(breakdown), method
                assert hand.requests == [], method
            else:
                await getattr(client, method)(1, *args)
                assert len(served(hand)) == 1, method


# ---- method arguments -----------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    ("factory_get_finger_pwms", (1, 2), TypeError, "argument 'level': 'int' object cannot be converted to 'ForceLevel'"),
    ("factory_set_finger_pwms", (1, 2, [1]), TypeError, "argument 'level': "),
    ("factory_set_sku_type", (1, 3), TypeError, "argument 'sku_type': 'int' object cannot be converted to 'SkuType'"),
    ("factory_set_stall_durations", (1, "123"), TypeError, "argument 'durations': "),
    ("factory_set_stall_currents", (1, LEVEL.Small, "1"), TypeError, "argument 'currents': "),
    ("factory_set_finger_pwms", (1, LEVEL.Small, [1, 2.5]), TypeError, "argument 'pwms': "),
    ("factory_set_finger_pwms", (1, LEVEL.Small, [65536]), OverflowError, "out of range integral type conversion attempted"),
    ("factory_set_stall_durations", (1, [-1]), OverflowError, "out of range integral type conversion attempted"),
    ("factory_set_device_sn", (1, b"abc"), TypeError, "argument 'sn': "),
    ("factory_set_key", (1, 5), TypeError, "argument 'key': "),
    ("factory_set_key", (1, "\ud800"), UnicodeEncodeError, None),
    ("factory_get_stall_durations", (256,), OverflowError, "out of range integral type conversion attempted"),
    # The leftmost wrong argument is the one reported.
    ("factory_set_finger_pwms", (-1, 2, "x"), OverflowError, "out of range integral type conversion attempted"),
    ("factory_set_finger_pwms", (1, 2, "x"), TypeError, "argument 'level': "),
    ("reset_default_settings", (1, 2), TypeError, None),
]


@pytest.mark.parametrize("method, args, error, text", ARGUMENT_ERRORS)
async def test_argument_errors_are_raised_by_the_call(hand, client, method, args, error, text):
    check_raised_at_the_call(hand, client, method, args, error, text)


async def test_keyword_arguments_and_sequences(hand, client):
    assert await client.factory_set_sku_type(slave_id=1, sku_type=orvik.SkuType.SmallRight) == ()
    assert await client.factory_set_stall_currents(slave_id=1, level=LEVEL.Full, currents=b"\x01\x02") == ()
    assert await client.factory_get_stall_currents(level=LEVEL.Full, slave_id=1) == [1, 2, 974, 975, 976, 977]
    assert traffic(hand)[:2] == [(WRITE_SINGLE, 901, 1, [3]), (WRITE_MULTIPLE, 972, 2, [1, 2])]


def test_only_the_key_method_has_documentation():
    assert orvik.PyModbusClient.factory_set_key.__doc__ == "Factory Functions"
    assert orvik.PyModbusClient.factory_set_key.__text_signature__ == "($self, slave_id, key)"
    assert orvik.PyModbusClient.factory_set_device_sn.__doc__ is None
