"""orvik.modbus_open, orvik.modbus_close and orvik.list_available_ports."""
import asyncio
import json

import pytest

from support.hand_support import SimHand, run_logged
from vexa_device_sdk import orvik


@pytest.fixture
def hand():
    with SimHand(generation="v2") as h:
        yield h


async def test_open_gives_a_working_client(hand):
    client = await orvik.modbus_open(hand.port, orvik.Baudrate.Baud460800, 1)
    assert type(client) is orvik.PyModbusClient
    assert await client.get_device_fw_version(1) == "V2.1.0-sim"
    import os
    import termios
    fd = os.open(hand.port, os.O_RDWR | os.O_NOCTTY)
    try:
        assert termios.tcgetattr(fd)[4] == termios.B460800
    finally:
        os.close(fd)


async def test_close_disconnects_after_the_running_call(hand):
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    hand.fault("silent", count=2, address=3010)
    running = client.get_device_sn(1)
    closing = orvik.modbus_close(client)
    assert await running == "VXH-SIM-000123", "the close waits for the call that locked the context first"
    assert await closing == ()
    with pytest.raises(RuntimeError) as e:
        await client.get_device_sn(1)
    assert str(e.value).startswith("Error getting device sn: ")
    # The port is free again.
    again = await orvik.modbus_open(hand.port, orvik.Baudrate.Baud115200, 1)
    assert await again.get_device_sn(1) == "VXH-SIM-000123"


async def test_open_failure(hand):
    with pytest.raises(RuntimeError) as e:
        await orvik.modbus_open("/dev/vexa-no-such-port", orvik.Baudrate.Baud115200, 1)
    assert str(e.value).startswith("Failed to open Modbus context: ")
    assert "/dev/vexa-no-such-port" in str(e.value)
    first = await orvik.modbus_open(hand.port, orvik.Baudrate.Baud115200, 1)
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: "):
        await orvik.modbus_open(hand.port, orvik.Baudrate.Baud115200, 1)
    del first


@pytest.mark.parametrize("call, error, text", [
    (lambda: orvik.modbus_open("/dev/x", 3, 1), TypeError,
     "argument 'baudrate': 'int' object cannot be converted to 'Baudrate'"),
    (lambda: orvik.modbus_open(b"/dev/x", orvik.Baudrate.Baud115200, 1), TypeError, "argument 'port_name': "),
    (lambda: orvik.modbus_open("/dev/x", orvik.Baudrate.Baud115200, 256), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: orvik.modbus_open("/dev/x", orvik.Baudrate.Baud115200, -1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: orvik.modbus_close(5), TypeError, "argument 'client': 'int' object cannot be converted to "
     "'PyModbusClient'"),
    (lambda: orvik.modbus_close(), TypeError, "modbus_close()"),
])
async def test_argument_errors(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(text)


def test_open_and_close_need_a_running_loop(hand):
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        orvik.modbus_open(hand.port, orvik.Baudrate.Baud115200, 1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        orvik.modbus_close(client)


def test_list_available_ports_is_json_bytes():
    ports = orvik.list_available_ports()
    assert type(ports) is bytes
    listed = json.loads(ports)
    assert isinstance(listed, list)
    assert all(list(p) == ["port_name"] for p in listed)
    assert b" " not in ports
    with pytest.raises(TypeError):
        orvik.list_available_ports(1)
    assert orvik.list_available_ports.__text_signature__ == "()"


def test_open_failure_records(python_run):
    records, lines = run_logged(python_run, "open_failure")
    raised = [line for line in lines if line.startswith("raised: ")][0][len("raised: "):]
    cause = raised[len("Failed to open Modbus context: "):]
    opened = [m for n, _, m in records if n == "vexa_device_sdk.modbus.modbus_ctx"]
    assert "open serial port: /dev/vexa-no-such-port, baudrate: 115200" in opened
    assert not any(m.startswith("serial port opened: /dev/vexa") for m in opened)
    assert ("vexa_device_sdk.python.orvik.py_mod_orvik", "ERROR", "Failed to open Modbus: " + cause) in records
