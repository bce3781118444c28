"""The hand client's identity, bus-setting and restart operations against the simulated hand:
register traffic, results, firmware rules, failure texts and breakdowns."""
import asyncio
import os
import select
import threading
import tty

import pytest

from support.hand_support import (FW, MODBUS_TYPES, READ_HOLDING, READ_INPUT, WRITE_SINGLE, SimHand, client_of, firmware,
                          generation_of, is_breakdown, run_logged, served, text_registers, traffic)
from vexa_device_sdk import orvik
from support.tty_support import read_bytes, waiting_input
from support.wait_support import STALL, wait_until

SN = "VXH-SIM-000123"


@pytest.fixture
def v1_hand():
    with SimHand(generation="v1", serial_number=SN, sku=3) as hand:
        yield hand


@pytest.fixture
def client(v1_hand):
    return client_of(v1_hand)


# (method, further arguments, result, requests) on a first-generation hand with touch sensors.
QUERIES = [
    ("get_device_info", (), None, [(READ_HOLDING, 901, 1, []), (READ_INPUT, 3010, 10, []),
                                   (READ_INPUT, 3000, 10, [])]),
    ("get_device_sn", (), SN, [(READ_INPUT, 3010, 10, [])]),
    ("get_device_fw_version", (), "V1.4.2-sim", [(READ_INPUT, 3000, 10, [])]),
    ("get_touch_sensor_enabled", (), 0b11111, [(READ_HOLDING, 4110, 5, [])]),
    ("get_touch_sensor_fw_versions", (), ["T1.0.3", "T1.0.4", "T1.0.5", "T1.0.6", "T1.0.7"],
     [(READ_INPUT, 4200, 50, [])]),
    ("get_sku_type", (), orvik.SkuType.SmallRight, [(READ_HOLDING, 901, 1, [])]),
    ("get_serialport_cfg", (), None, [(READ_HOLDING, 1001, 1, []), (READ_HOLDING, 1000, 1, [])]),
    ("get_serialport_baudrate", (), orvik.Baudrate.Baud115200, [(READ_HOLDING, 1001, 1, [])]),
    ("get_voltage", (), 12000, [(READ_INPUT, 2024, 1, [])]),
    ("get_auto_calibration_enabled", (), True, [(READ_HOLDING, 1033, 1, [])]),
    ("get_turbo_mode_enabled", (), False, [(READ_HOLDING, 1030, 1, [])]),
    ("get_button_event", (), None, [(READ_INPUT, 2025, 1, [])]),
    ("reboot", (), (), [(WRITE_SINGLE, 1009, 1, [1])]),
    ("set_serialport_baudrate", (orvik.Baudrate.Baud460800,), (),
     [(WRITE_SINGLE, 1001, 1, [3]), (WRITE_SINGLE, 1009, 1, [1])]),
    ("set_slave_id", (1,), (), [(WRITE_SINGLE, 1000, 1, [1]), (WRITE_SINGLE, 1009, 1, [1])]),
]


@pytest.mark.parametrize("method, args, result, requests", QUERIES, ids=[q[0] for q in QUERIES])
async def test_each_operation_sends_its_requests_and_resolves(v1_hand, client, method, args, result, requests):
    value = await getattr(client, method)(1, *args)
    assert traffic(v1_hand) == requests
    assert all(r.slave == 1 for r in v1_hand.requests)
    if result is not None:
        assert value == result
        assert type(value) is type(result)


async def test_records_of_the_queries(client):
    info = await client.get_device_info(1)
    assert type(info) is orvik.DeviceInfo
    assert (info.sku_type, info.serial_number, info.firmware_version) == (orvik.SkuType.SmallRight, SN, "V1.4.2-sim")
    cfg = await client.get_serialport_cfg(1)
    assert (cfg.slave_id, cfg.baudrate) == (1, orvik.Baudrate.Baud115200)
    event = await client.get_button_event(1)
    assert (event.timestamp, event.button_id, event.press_state) == (0, 0, getattr(orvik.PressState, "None"))


async def test_enum_results_are_new_instances(client):
    sku = await client.get_sku_type(1)
    assert sku == orvik.SkuType.SmallRight and sku == 3
    assert sku is not orvik.SkuType.SmallRight


# (table, address, registers, method, expected value or breakdown text)
CONVERSIONS = [
    ("holding", 901, [0x0103], "get_sku_type", orvik.SkuType.SmallRight),
    ("holding", 901, [0x0102], "get_sku_type", orvik.SkuType.MediumLeft),
    ("holding", 901, [0x0000], "get_sku_type", "Invalid value for enum SkuType"),
    ("holding", 901, [0x0005], "get_sku_type", "Invalid value for enum SkuType"),
    ("holding", 1001, [0x0103], "get_serialport_baudrate", orvik.Baudrate.Baud460800),
    ("holding", 1001, [0x0102], "get_serialport_baudrate", orvik.Baudrate.Baud19200),
    ("holding", 1001, [4], "get_serialport_baudrate", "Invalid value for enum Baudrate"),
    ("input", 2025, [0x0001], "get_button_event", orvik.PressState.Down),
    ("input", 2025, [0x0300], "get_button_event", getattr(orvik.PressState, "None")),
    ("input", 2025, [0x0003], "get_button_event", "Invalid value for enum PressState"),
    ("input", 3010, [0x4142, 0x4300] + [0] * 8, "get_device_sn", "ABC"),
    ("input", 3010, [0x0041, 0x4200] + [0] * 8, "get_device_sn", "\0AB"),
    ("input", 3010, [0x41E9] + [0] * 9, "get_device_sn", "A\u00e9"),
    ("input", 3010, [0] * 10, "get_device_sn", ""),
    ("input", 3000, [0x5632, 0x0000, 0x2E31] + [0] * 7, "get_device_fw_version", "V2\0\0.1"),
    ("holding", 4110, [1, 0, 1, 1, 0], "get_touch_sensor_enabled", 22),
    ("holding", 4110, [0, 0, 0, 0, 3], "get_touch_sensor_enabled", 3),
    ("input", 2024, [65535], "get_voltage", 65535),
    ("holding", 1030, [0x0100], "get_turbo_mode_enabled", True),
    ("holding", 1030, [2], "get_turbo_mode_enabled", True),
    ("holding", 1033, [0], "get_auto_calibration_enabled", False),
]


@pytest.mark.parametrize("table, address, registers, method, expected", CONVERSIONS)
async def test_register_values_become_results(v1_hand, client, table, address, registers, method, expected):
    image = v1_hand.holding if table == "holding" else v1_hand.inputs
    for i, value in enumerate(registers):
        image[address + i] = value
    if isinstance(expected, str) and expected.startswith("Invalid value for enum"):
        with pytest.raises(Exception) as e:
            await getattr(client, method)(1)
        assert is_breakdown(e.value) and str(e.value).endswith(expected)
        # The context stays usable after a breakdown.
        assert await client.get_device_sn(1) == SN
    else:
        value = await getattr(client, method)(1)
        if method == "get_button_event":
            value = value.press_state
        assert value == expected


async def test_serialport_cfg_takes_low_bytes_and_judges_the_rate_after_both_reads(v1_hand, client):
    v1_hand.holding[1000] = 0x0102
    v1_hand.holding[1001] = 1
    cfg = await client.get_serialport_cfg(1)
    assert (cfg.slave_id, cfg.baudrate) == (2, orvik.Baudrate.Baud57600)
    v1_hand.holding[1001] = 9
    v1_hand.requests.clear()
    with pytest.raises(Exception) as e:
        await client.get_serialport_cfg(1)
    assert is_breakdown(e.value) and str(e.value).endswith("Invalid value for enum Baudrate")
    assert [r.address for r in served(v1_hand)] == [1001, 1000]


async def test_device_info_refuses_an_empty_serial_number(v1_hand, client):
    for i, value in enumerate(text_registers("")):
        v1_hand.inputs[3010 + i] = value
    with pytest.raises(RuntimeError) as e:
        await client.get_device_info(1)
    assert str(e.value) == "Error getting device info: SN is empty"
    assert [r.address for r in served(v1_hand)] == [901, 3010]
    assert await client.get_device_sn(1) == ""


async def test_device_info_refuses_an_empty_firmware_version(v1_hand, client):
    for i in range(10):
        v1_hand.inputs[3000 + i] = 0
    with pytest.raises(RuntimeError) as e:
        await client.get_device_info(1)
    assert str(e.value) == "Error getting device info: Firmware version is empty"


async def test_unknown_sku_breaks_device_info_down_before_the_serial_number(v1_hand, client):
    v1_hand.holding[901] = 0x0105
    with pytest.raises(Exception) as e:
        await client.get_device_info(1)
    assert is_breakdown(e.value) and str(e.value).endswith("Invalid value for enum SkuType")
    assert [r.address for r in served(v1_hand)] == [901]


# Failure texts, each followed by the first read's final error when the hand never answers.
FAILURES = [
    ("get_device_info", "Error getting device info: ", "read_holding_registers(address: 901, count: 1)"),
    ("get_device_sn", "Error getting device sn: ", "read_input_registers(address: 3010, count: 10)"),
    ("get_device_fw_version", "Error getting device fw version: ", "read_input_registers(address: 3000, count: 10)"),
    ("get_touch_sensor_enabled", "Error getting touch sensor enabled: ",
     "read_holding_registers(address: 4110, count: 5)"),
    ("get_touch_sensor_fw_versions", "Error getting touch sensor fw versions: ",
     "read_input_registers(address: 4200, count: 50)"),
    ("get_sku_type", "Error getting sku type: ", "read_holding_registers(address: 901, count: 1)"),
    ("get_serialport_cfg", "Error getting serialport cfg: ", "read_holding_registers(address: 1001, count: 1)"),
    ("get_serialport_baudrate", "Error getting serialport baudrate: ",
     "read_holding_registers(address: 1001, count: 1)"),
    ("get_voltage", "Error getting voltage level: ", "read_input_registers(address: 2024, count: 1)"),
    ("get_auto_calibration_enabled", "Error getting auto calibration enabled: ",
     "read_holding_registers(address: 1033, count: 1)"),
    ("get_turbo_mode_enabled", "Error getting turbo mode enabled: ",
     "read_holding_registers(address: 1030, count: 1)"),
    ("get_button_event", "Error getting button event: ", "read_input_registers(address: 2025, count: 1)"),
]


@pytest.mark.parametrize("method, prefix, request_text", FAILURES, ids=[f[0] for f in FAILURES])
async def test_a_hand_that_never_answers(v1_hand, client, method, prefix, request_text):
    v1_hand.fault("silent", count=None)
    with pytest.raises(RuntimeError) as e:
        await getattr(client, method)(1)
    assert str(e.value) == prefix + request_text + " failed after 3 attempts"
    assert len(v1_hand.wait_for_requests(3)) == 3, "three attempts of the first request, nothing after"


async def test_exception_replies_are_retried_then_reported(v1_hand, client):
    v1_hand.fault("exception", count=2, code=6, address=1001)
    assert await client.get_serialport_baudrate(1) == orvik.Baudrate.Baud115200
    assert len(served(v1_hand)) == 3
    v1_hand.requests.clear()
    v1_hand.fault("exception", count=None, code=7, address=1001)
    with pytest.raises(RuntimeError, match="^Error getting serialport baudrate: read_holding_registers"):
        await client.get_serialport_baudrate(1)


@pytest.mark.parametrize("kind", ["bad_crc", "other_slave", "short"])
async def test_corrupt_replies_are_rejected_and_retried(v1_hand, client, kind):
    v1_hand.fault(kind, count=1, address=3010)
    assert await client.get_device_sn(1) == SN
    assert [r.address for r in served(v1_hand)] == [3010, 3010]


# ---- firmware rules ------------------------------------------------------------------------------

READERS = ["get_device_info", "get_device_sn", "get_device_fw_version", "get_sku_type", "get_serialport_cfg",
           "get_serialport_baudrate", "get_auto_calibration_enabled", "get_turbo_mode_enabled",
           "get_button_event", "get_touch_sensor_enabled", "reboot"]


@pytest.mark.parametrize("method", READERS + ["set_serialport_baudrate", "set_slave_id", "get_voltage"])
async def test_protobuf_firmware_breaks_the_modbus_operations_down(v1_hand, client, method):
    args = {"set_serialport_baudrate": (orvik.Baudrate.Baud57600,), "set_slave_id": (2,)}.get(method, ())
    expected = "assertion failed: Self::is_modbus_v1()" if method == "get_voltage" else \
        "assertion failed: Self::is_modbus()"
    with firmware(FW.RS485Protobuf):
        with pytest.raises(Exception) as e:
            await getattr(client, method)(1, *args)
        assert is_breakdown(e.value) and str(e.value).endswith(expected)
        assert v1_hand.requests == []
        # The lock was released: the next call through the client is served.
        assert await client.get_touch_sensor_fw_versions(1) == []
    assert await client.get_device_sn(1) == SN


@pytest.mark.parametrize("fw_type", [FW.RS485Protobuf, FW.V1Standard, FW.V2Standard])
async def test_touch_queries_without_touch_sensors(fw_type):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.get_touch_sensor_fw_versions(1) == []
        if fw_type == FW.RS485Protobuf:
            with pytest.raises(Exception) as e:
                await client.get_touch_sensor_enabled(1)
            assert str(e.value).endswith("assertion failed: Self::is_modbus()")
        else:
            assert await client.get_touch_sensor_enabled(1) == 0
        assert hand.requests == []


async def test_voltage_is_first_generation_only():
    with SimHand(generation="v2") as hand, firmware(FW.V2Standard):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        with pytest.raises(Exception) as e:
            await client.get_voltage(1)
        assert is_breakdown(e.value) and str(e.value).endswith("assertion failed: Self::is_modbus_v1()")
        assert hand.requests == []


@pytest.mark.parametrize("fw_type", MODBUS_TYPES)
async def test_flag_registers_of_each_generation(fw_type):
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        assert await client.get_auto_calibration_enabled(1) is True
        assert await client.get_turbo_mode_enabled(1) is False
        expected = [1068, 1065] if fw_type == FW.V2Standard else [1033, 1030]
        assert [r.address for r in served(hand)] == expected
        # The identity registers are the same in both generations.
        hand.requests.clear()
        info = await client.get_device_info(1)
        assert info.firmware_version == hand.firmware
        assert [r.address for r in served(hand)] == [901, 3010, 3000]


# ---- writes ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("new_id", [0, 248, 255])
async def test_set_slave_id_refuses_ids_outside_the_modbus_range(v1_hand, client, new_id):
    with pytest.raises(RuntimeError) as e:
        await client.set_slave_id(1, new_id)
    assert str(e.value) == f"Error setting serialport device id: invalid slave id: {new_id}"
    assert v1_hand.requests == []


async def test_set_slave_id_then_address_the_new_id(v1_hand, client):
    assert await client.set_slave_id(1, 2) == ()
    assert traffic(v1_hand) == [(WRITE_SINGLE, 1000, 1, [2]), (WRITE_SINGLE, 1009, 1, [1])]
    assert [r.slave for r in served(v1_hand)] == [1, 1]
    cfg = await client.get_serialport_cfg(2)
    assert cfg.slave_id == 2
    assert [r.slave for r in served(v1_hand)[2:]] == [2, 2]


@pytest.mark.parametrize("baudrate, code", [(orvik.Baudrate.Baud460800, 3), (orvik.Baudrate.Baud115200, 0),
                                            (orvik.Baudrate.Baud19200, 2)])
async def test_set_serialport_baudrate_writes_the_code(v1_hand, client, baudrate, code):
    assert await client.set_serialport_baudrate(1, baudrate) == ()
    assert traffic(v1_hand) == [(WRITE_SINGLE, 1001, 1, [code]), (WRITE_SINGLE, 1009, 1, [1])]


async def test_a_failed_rate_write_sends_no_restart(v1_hand, client):
    v1_hand.fault("silent", count=None, address=1001)
    with pytest.raises(RuntimeError) as e:
        await client.set_serialport_baudrate(1, orvik.Baudrate.Baud460800)
    assert str(e.value) == ("Error setting serialport baudrate: "
                            "write_single_register(address: 1001, value: 3) failed after 3 attempts")
    assert v1_hand.seen(address=1009) == []


@pytest.mark.parametrize("fault", [None, "exception", "silent"])
async def test_reboot_is_sent_once_whatever_the_answer(v1_hand, client, fault):
    if fault:
        v1_hand.fault(fault, count=None, address=1009, code=4)
    assert await client.reboot(1) == ()
    v1_hand.wait_for_requests(1)  # unanswered, it is taken as sent; the hand may take it up late
    assert traffic(v1_hand) == [(WRITE_SINGLE, 1009, 1, [1])]


def test_records_of_the_operations(python_run):
    records, lines = run_logged(python_run, "identity_operations")
    raised = [line for line in lines if line.startswith("raised: ")][0][len("raised: "):]
    api = [(level, msg) for name, level, msg in records if name == "vexa_device_sdk.orvik.api"]
    client_records = [(level, msg) for name, level, msg in records
                      if name == "vexa_device_sdk.python.orvik.modbus_client"]
    # The retries of the read the hand never answers; a loaded machine may add others, after a
    # late answer of the simulated hand, which this test is not about.
    silenced = "read_holding_registers(address: 1001, count: 1) "
    retries = [msg for name, level, msg in records
               if name == "vexa_device_sdk.modbus.modbus_ctx" and level == "WARNING" and msg.startswith(silenced)]
    assert api == [
        ("DEBUG", "slave[1] get_device_info..."),
        ("DEBUG", "sku: 1"),
        ("DEBUG", 'SN: "VXH-SIM-000123"'),
        ("DEBUG", 'Firmware version: "V1.4.2-sim"'),
        ("DEBUG", 'DeviceInfo: "{\\"sku_type\\":\\"MediumRight\\",\\"serial_number\\":\\"VXH-SIM-000123\\",'
                  '\\"firmware_version\\":\\"V1.4.2-sim\\"}"'),
        ("WARNING", "set_serialport_baudrate: Baud460800"),
        ("WARNING", "send reboot command"),
        ("WARNING", "set_slave_id: 1"),
        ("WARNING", "send reboot command"),
        ("INFO", "get_voltage"),
        ("INFO", "get_voltage: Ok(12000)"),
    ]
    assert client_records == [("INFO", raised)]
    assert raised == "Error getting serialport baudrate: read_holding_registers(address: 1001, count: 1) failed after 3 attempts"
    assert retries == [f"{silenced}timeout, retry {i}/3" for i in range(3)]


async def test_a_reboot_that_cannot_go_out_is_no_reboot_sent():
    """A reboot nobody answered is taken as sent, and leaves the bus waiting for the line to fall
    silent before its next request. On a line that keeps talking, the next reboot's frame never
    goes out: the call fails with the settling's own text instead of reporting it sent."""
    master, slave = os.openpty()
    tty.setraw(slave)
    stop = threading.Event()

    def babble():
        while not stop.is_set():
            os.write(master, b"\x55")
            stop.wait(0.01)

    babbler = threading.Thread(target=babble)
    try:
        # At 9600 bit/s the line must be silent for about 390 ms before a request: far more than
        # a loaded machine holds up the thread that keeps it talking.
        client = orvik.PyModbusClient(os.ttyname(slave), 9600, 1)
        assert await client.reboot(1) == ()
        assert read_bytes(master, 8) == bytes.fromhex("010603f1000119bd")
        babbler.start()
        # Talking already when the request comes, so no silence counts from before it.
        wait_until(lambda: waiting_input(slave) > 0, "the first byte of the babble")
        with pytest.raises(RuntimeError) as e:
            # Three guard times of listening (the guard: the read time-out and a 256-byte frame's
            # wire time), and a bound of its own: a settling that never gives up fails in seconds.
            await asyncio.wait_for(client.reboot(1), 3 * (0.1 + 256 * 11 / 9600) + STALL)
        assert str(e.value) == "Error rebooting: the line did not fall silent before the request was due"
        assert select.select([master], [], [], 0)[0] == []
    finally:
        stop.set()
        if babbler.is_alive():
            babbler.join()
        os.close(master)
        os.close(slave)

