"""The records the SDK makes just before it queues an event are in `logging` when the event's
callable runs: one row per kind of event that has such a record, each event made TRIES times in a
fresh interpreter, behind a handler that lags every record handed over off the main thread (as one
that writes to a slow file does). Runs as `python -m children.event_records_child` on the private
system bus of the test run, where it starts a mock BlueZ of its own. Prints one JSON line,
{row: {"calls": how many calls, "missed": the calls (from 1) that found fewer such records in
`logging` than calls so far, "records": how many such records reached `logging` in the end}}."""
import asyncio
import json
import logging
import os
import threading
import time

from support.ble_support import PELW_SERVICE, Bluez
from support.log_support import Records
from vexa_device_sdk import ble, orvik

TRIES = 12
WAIT = 30
PERIPHERAL = "AA:BB:CC:DD:EE:01"
ADAPTER = "/org/bluez/hci0"

# (row, the start of the record that comes before each of its events)
ROWS = [
    ("scan result", "Device address: "),
    ("adapter state", "Central StateUpdate: "),
    ("battery level", "Pelw, battery level: "),
    ("upgrade progress", "Device ID: 0x02, Transfer Data: "),
    ("kit message", "Received message: Dongle2App("),
    ("connection state", "run_connection_state_callback: AA:BB:CC:DD:EE:02, "),
]
TEXT = dict(ROWS)

keeper = Records()
lock = threading.Condition()
calls = {row: 0 for row, _ in ROWS}
missed = {row: [] for row, _ in ROWS}


class SlowOffTheMain(logging.Handler):
    def emit(self, record):
        if threading.current_thread() is not threading.main_thread():
            time.sleep(0.02)


def in_logging(row, items=None):
    return sum(m.startswith(TEXT[row]) for _, _, m in (keeper.list() if items is None else items))


def called(row):
    # Each event has its own record before it: by its n-th call, n of them are in logging.
    seen = in_logging(row)
    with lock:
        calls[row] += 1
        if seen < calls[row]:
            missed[row].append(calls[row])
        lock.notify_all()


async def calls_reach(row, n):
    def wait():
        with lock:
            return lock.wait_for(lambda: calls[row] >= n, WAIT)
    assert await asyncio.to_thread(wait), f"{row}: {calls[row]} calls of {n}"


async def scan_results(bluez):
    ble.set_scan_result_callback(lambda *args: called("scan result"))
    await ble.start_scan()
    for i in range(TRIES):
        bluez.add_device(f"00:00:00:00:01:{i:02X}", name="Band", rssi=-60, uuids=[PELW_SERVICE],
                         manufacturer={0x5A57: [1, 1]})
        await calls_reach("scan result", i + 1)
    await ble.stop_scan()
    ble.set_scan_result_callback(None)


async def adapter_states(bluez):
    ble.set_adapter_state_callback(lambda *args: called("adapter state"))
    for i in range(TRIES):
        bluez.set_powered(ADAPTER, i % 2 == 1)
        await calls_reach("adapter state", i + 1)
    if TRIES % 2 == 1:
        bluez.set_powered(ADAPTER, True)
        await calls_reach("adapter state", TRIES + 1)
    ble.set_adapter_state_callback(None)


async def battery_levels(bluez, chars):
    await ble.connect(PERIPHERAL)
    ble.set_battery_level_callback(lambda *args: called("battery level"))
    for i in range(TRIES):
        bluez.notify(chars["battery"], [i + 1])
        await calls_reach("battery level", i + 1)
    ble.set_battery_level_callback(None)
    await ble.disconnect(PERIPHERAL)


async def upgrade_progress():
    from sim_dfu_hand import DfuSimHand
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    hand = DfuSimHand(generation="v2", slave_id=2)
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 2)
    image = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vexa-event-records-{os.getpid()}.bin")
    with open(image, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(TRIES * 1024)))
    ended = threading.Event()
    try:
        await client.start_dfu(2, image, 0, lambda slave, state: ended.set() if state in (4, 5) else None,
                               lambda slave, progress: called("upgrade progress"))
        assert await asyncio.to_thread(hand.finished.wait, WAIT), "the upgrade never ended"
        # Its last state comes after every progress report, on the same line.
        assert await asyncio.to_thread(ended.wait, WAIT), "the upgrade's end never reached its callable"
    finally:
        os.unlink(image)


async def connection_states(bluez):
    # A peripheral of its own: the states of the others' connects have records too.
    address = "AA:BB:CC:DD:EE:02"
    bluez.add_peripheral(address)
    heard = []
    ble.set_connection_state_callback(lambda peer, state: heard.append(state) or called("connection state"))
    for _ in range(TRIES // 4):
        await ble.connect(address)
        await ble.disconnect(address)
        def disconnected():
            with lock:
                return lock.wait_for(lambda: heard and heard[-1] == 3, WAIT)  # Disconnected
        assert await asyncio.to_thread(disconnected), f"connection states: {heard}"
    ble.set_connection_state_callback(None)


async def kit_messages():
    import vexa_device_sdk as sdk
    from support.kit_frames import dongle_app, load_pb2
    tutel_pb2 = load_pb2()[0]
    parser = sdk.MessageParser("kit", sdk.MsgType.Tutel)
    await parser.start_message_stream()
    sdk.set_msg_resp_callback(lambda *args: called("kit message"))
    for i in range(TRIES):
        parser.receive_data(dongle_app(tutel_pb2, i + 1))
        await calls_reach("kit message", i + 1)
    sdk.set_msg_resp_callback(None)


async def main():
    root = logging.getLogger("vexa_device_sdk")
    root.addHandler(SlowOffTheMain())
    root.addHandler(keeper)
    root.setLevel(logging.DEBUG)
    bluez = Bluez(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    try:
        bluez.add_adapter()
        chars = bluez.add_peripheral(PERIPHERAL)
        await ble.init_adapter()
        await scan_results(bluez)
        await adapter_states(bluez)
        await battery_levels(bluez, chars)
        await upgrade_progress()
        await kit_messages()
        await connection_states(bluez)
        # Every record reaches logging in the end: a row whose record never came says nothing.
        keeper.wait(lambda got: all(in_logging(row, got) >= calls[row] for row, _ in ROWS), WAIT)
        with lock:
            print(json.dumps({row: {"calls": calls[row], "missed": missed[row], "records": in_logging(row)}
                              for row, _ in ROWS}), flush=True)
    finally:
        bluez.stop()


if __name__ == "__main__":
    asyncio.run(main())
