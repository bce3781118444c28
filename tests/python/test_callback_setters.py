"""Every callback setter of the reference page, each given None, a callable that raises, and a
callable that calls the SDK and waits for it: None unsets, a raise is logged and the next event is
delivered all the same, and a wait ends, since user code runs holding nothing of ours.

The setters are read from the reference page, so a setter added there meets this table at once."""
import asyncio
import re
import threading
from pathlib import Path

import pytest

import vexa_device_sdk as sdk
from support.ble_support import CORE, WAIT, Calls
from support.kit_frames import dongle_app, load_pb2
from support.wait_support import until
from vexa_device_sdk import ble

ADDR = "AA:BB:CC:DD:EE:FF"
HCI0 = "/org/bluez/hci0"
REFERENCE = Path(__file__).resolve().parents[2] / "docs" / "python-api.md"


def reference_setters():
    """(module, setter) for each `set_..._callback` the reference page lists, by its module's section."""
    module, found = None, []
    for line in REFERENCE.read_text().splitlines():
        if heading := re.match(r"## `vexa_device_sdk(?:\.(\w+))?`", line):
            module = heading.group(1) or ""
        for name in re.findall(r"`(set_\w+_callback)\(", line):
            if (module, name) not in found:
                found.append((module, name))
    return found


class Peripheral:
    """The events that a test makes happen, one more at each `fire()`."""

    def __init__(self, bluez, chars):
        self.bluez, self.chars, self.fired = bluez, chars, {}
        self.parser = None

    async def fire(self, kind):
        n = self.fired[kind] = self.fired.get(kind, -1) + 1
        await FIRE[kind](self, n)


async def adapter_state(p, n):
    p.bluez.set_powered(HCI0, True)


async def advertisement(p, n):
    if n == 0:
        await ble.start_scan()
    p.bluez.add_device(f"00:00:00:00:00:{n + 1:02X}", name="Band", rssi=-60, manufacturer={0x5A57: [1, 1]})


async def connection_state(p, n):
    await (ble.connect if n % 2 == 0 else ble.disconnect)(ADDR)


async def device_info(p, n):
    if n > 0:
        await ble.disconnect(ADDR)
    await ble.connect(ADDR)


async def message(p, n):
    if p.parser is None:
        p.parser = sdk.MessageParser("dev", sdk.MsgType.Tutel)
        await p.parser.start_message_stream()
    p.parser.receive_data(dongle_app(load_pb2()[0], n + 1))


def _notification(characteristic):
    async def fire(p, n):
        if n == 0:
            await ble.connect(ADDR)
        p.bluez.notify(p.chars[characteristic], [n + 1])
    return fire


# How each setter's callable is made to be called; None for a setter whose callable nothing calls.
FIRE = {
    "set_msg_resp_callback": message,
    "set_eeg_data_callback": None,
    "set_imu_data_callback": None,
    "set_imp_data_callback": None,
    "set_adapter_state_callback": adapter_state,
    "set_device_discovered_callback": advertisement,
    "set_scan_result_callback": advertisement,
    "set_connection_state_callback": connection_state,
    "set_received_data_callback": _notification("rx"),
    "set_battery_level_callback": _notification("battery"),
    "set_device_info_callback": device_info,
}

# For each setter, one whose callable hears the same line (the listener's, a peripheral's): called
# after an event, it shows that the event has been delivered, as a line delivers in order. The
# message callable's dispatch task is a line of its own.
MARKER = {
    "set_msg_resp_callback": "set_msg_resp_callback",
    "set_adapter_state_callback": "set_device_discovered_callback",
    "set_device_discovered_callback": "set_adapter_state_callback",
    "set_scan_result_callback": "set_adapter_state_callback",
    "set_connection_state_callback": "set_received_data_callback",
    "set_received_data_callback": "set_connection_state_callback",
    "set_battery_level_callback": "set_connection_state_callback",
    "set_device_info_callback": "set_received_data_callback",
}

# The start of the Error record of a callable that raised, per module.
RAISED = {"": "msg_resp_callback raised ", "ble": "Error calling callback: "}


def test_the_table_covers_every_setter_of_the_reference_page():
    assert set(FIRE) == {name for _, name in reference_setters()}
    assert len(reference_setters()) == 11


def raised(records):
    return [m for _, lvl, m in records.all() if lvl == 40 and m.startswith(tuple(RAISED.values()))]


@pytest.fixture
async def events(bluez, records):
    bluez.add_adapter()
    await ble.init_adapter()
    await records.wait_for(CORE, "run_adapter_state_callback: PoweredOn")
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M"})
    records.clear()
    yield Peripheral(bluez, chars)
    sdk.set_msg_resp_callback(None)


def setter_of(module, name):
    return getattr(getattr(sdk, module) if module else sdk, name)


@pytest.mark.parametrize("module, name", reference_setters(), ids=[n for _, n in reference_setters()])
async def test_none_unsets(events, records, module, name):
    if FIRE[name] is None:
        pytest.skip("nothing calls this callable")
    assert setter_of(module, name)(None) is None
    await events.fire(name)
    # A callable of the same line, which raises, is called after that event: its record comes
    # after any that the event could have made.
    marker = MARKER[name]
    failing = Calls(raise_with=ValueError("boom"))
    setter_of(module, marker)(failing)
    await events.fire(marker)
    await failing.wait()
    await records.until(lambda _: raised(records), "the raising callable's record")
    assert all("ValueError" in m for m in raised(records)), raised(records)


@pytest.mark.parametrize("module, name", reference_setters(), ids=[n for _, n in reference_setters()])
async def test_a_callable_that_raises_is_logged_and_called_for_the_next_event(events, records, module, name):
    if FIRE[name] is None:
        pytest.skip("nothing calls this callable")
    failing = Calls(raise_with=ValueError("boom"))
    setter_of(module, name)(failing)
    await events.fire(name)
    await failing.wait()
    await events.fire(name)
    await failing.wait(2)
    await records.until(lambda _: len(raised(records)) >= 2, "a record of each raise")
    assert all(m.startswith(RAISED[module]) and "boom" in m for m in raised(records)), raised(records)


@pytest.mark.parametrize("module, name", reference_setters(), ids=[n for _, n in reference_setters()])
async def test_a_callable_may_call_the_sdk_and_wait(events, records, module, name):
    """The call disconnects the peripheral: it needs that peripheral's line of calls, which the
    event's own operation (a connect, a notification task) may hold while its callable runs."""
    if FIRE[name] is None:
        pytest.skip("nothing calls this callable")
    loop = asyncio.get_running_loop()
    ended = []
    done = threading.Event()

    def callable_that_waits(*args):
        if done.is_set():
            return
        done.set()

        async def disconnect():
            return await ble.disconnect(ADDR)
        try:
            ended.append(asyncio.run_coroutine_threadsafe(disconnect(), loop).result(WAIT))
        except Exception as e:  # a wait that never ends shows as its TimeoutError
            ended.append(type(e).__name__)

    setter_of(module, name)(callable_that_waits)
    await events.fire(name)
    await until(lambda: ended, "the callable's call to end", WAIT + 5)
    assert ended == [()]
