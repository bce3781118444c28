"""The public awaitables whose call makes a record off the caller's thread, each awaited TRIES
times in a fresh interpreter (so the loggers are enabled from their first record): prints one JSON
line, {awaitable: the tries whose record was not yet in `logging` when the await returned}. Runs
as `python -m children.call_records_child` on the private system bus of the test run, where it
starts a mock BlueZ of its own."""
import asyncio
import json
import logging
import os
import tempfile
import threading
import time

from support.ble_support import Bluez
from support.log_support import Records
from support.port_support import Pty, hang_up
import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik

TRIES = 8
ADDR = "AA:BB:CC:DD:EE:01"
NO_PORT = "/dev/vexa-no-such-port"
WAIT = 20


async def connect_without_an_adapter():
    await ble.connect(ADDR)


async def open_that_fails():
    await orvik.modbus_open(NO_PORT, orvik.Baudrate.Baud115200, 1)


async def serial_stream_start():
    pty = Pty()
    try:
        stream = sdk.PySerialStream(pty.path, 115200)
        await stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel))
    finally:
        pty.close()


async def upgrade_refused():
    pty = Pty()
    client = orvik.PyModbusClient(pty.path, 115200, 1)
    try:
        missing = os.path.join(tempfile.gettempdir(), "vexa-no-such-image.bin")
        await client.start_dfu(1, missing, 0, lambda *a: None, lambda *a: None)
    finally:
        del client  # a client lets go of its port without a record of its own
        hang_up(pty.master, pty.slave, loop=False)


async def connect():
    await ble.connect(ADDR)


# (awaitable, the start of its record); the adapter-less connect runs before there is an adapter.
ROWS = [
    ("ble.connect without an adapter", connect_without_an_adapter, "No central adapter available."),
    ("orvik.modbus_open", open_that_fails, "Failed to open Modbus: "),
    ("PySerialStream.start_data_stream", serial_stream_start, "Connected to port: "),
    ("PyModbusClient.start_dfu", upgrade_refused, "Error starting DFU: "),
    ("ble.connect", connect, "Successfully connected to peripheral: "),
]


class SlowOffTheLoop(logging.Handler):
    """Lags every record handed over away from the loop's thread, as a handler that writes to a
    slow file does: a call's record that went that way would reach logging well after the call's
    result, whatever the machine's timing."""

    def emit(self, record):
        if threading.current_thread() is not threading.main_thread():
            time.sleep(0.02)


async def main():
    records = Records()
    root = logging.getLogger("vexa_device_sdk")
    root.addHandler(SlowOffTheLoop())
    root.addHandler(records)
    root.setLevel(logging.DEBUG)
    bluez = None
    missed = {}
    try:
        for name, call, text in ROWS:
            if call is connect and bluez is None:
                bluez = Bluez(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
                bluez.add_adapter()
                bluez.add_peripheral(ADDR)
                await ble.init_adapter()
            missed[name] = []
            for attempt in range(TRIES):
                records.clear()
                try:
                    await call()
                except RuntimeError:
                    pass
                if not any(m.startswith(text) for _, _, m in records.list()):
                    missed[name].append(attempt)
                # The record arrives before the next try all the same, so that it cannot count for it.
                await asyncio.to_thread(records.wait, lambda got: any(m.startswith(text) for _, _, m in got), WAIT)
                if call is connect:
                    await ble.disconnect(ADDR)
        print(json.dumps(missed), flush=True)
    finally:
        if bluez is not None:
            await ble.stop_scan()
            bluez.stop()


if __name__ == "__main__":
    asyncio.run(main())
