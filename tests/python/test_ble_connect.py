"""Connection, device information, notifications and disconnection, against a mock BlueZ."""
import asyncio
import ctypes
import gc
import logging
import threading
import time

import dbus
import pytest

from support.ble_support import BATTERY_LEVEL, CHAR, CORE, LIB, PELW_SERVICE, PROPS, PY, WAIT, Calls
from support.hand_support import is_breakdown
from vexa_device_sdk import ble
from support.wait_support import until

ADDR = "AA:BB:CC:DD:EE:FF"
PID = f"PeripheralId({ADDR})"

# Each data characteristic in the device service it belongs to.
DATA_CHARACTERISTICS = {
    "pelw": ("0d740003-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"),
    "quorin": ("4de50003-a20c-ae01-bf63-0242ac130002", "4de50001-a20c-ae01-bf63-0242ac130002"),
    "ae0c": ("4de50003-a20c-ae0c-bf63-0242ac130002", "4de50001-a20c-ae0c-bf63-0242ac130002"),
    "ae0b": ("4de5a20c-0003-ae0b-bf63-0242ac130002", "4de5a20c-0001-ae0b-bf63-0242ac130002"),
}


class Callbacks:
    """Fresh connection, data, battery and device-information callbacks."""

    def __init__(self):
        self.states, self.data, self.battery, self.info = Calls(), Calls(), Calls(), Calls()
        ble.set_connection_state_callback(self.states)
        ble.set_received_data_callback(self.data)
        ble.set_battery_level_callback(self.battery)
        ble.set_device_info_callback(self.info)


@pytest.fixture
async def central(bluez, records):
    bluez.add_adapter()
    await ble.init_adapter()
    # The last record of the state the listener finds when it starts.
    await records.wait_for(CORE, "run_adapter_state_callback: PoweredOn")
    callbacks = Callbacks()
    records.clear()
    return callbacks


async def test_connect_by_a_lower_case_id(central, bluez, records):
    chars = bluez.add_peripheral(ADDR, battery=b"\x57")
    assert await ble.connect(ADDR.lower()) == ()
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 1)]
    await records.wait_for(CORE, f"run_connection_state_callback: {ADDR}, Connected")
    # The listener's own record of the link coming up may fall anywhere among these.
    assert [(n, lvl, m) for n, lvl, m in records.all()
            if n in (LIB, CORE) and not m.startswith("DeviceConnected")] == [
        (LIB, 20, f"connect_ble, peripheral_id: {PID}"),
        (CORE, 10, f"run_connection_state_callback: {ADDR}, Connecting"),
        (LIB, 10, "Characteristic: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
        (LIB, 10, "Characteristic: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9"),
        (LIB, 10, f"Characteristic: {BATTERY_LEVEL}"),
        (LIB, 10, "RX Characteristic: Characteristic { uuid: 0d740003-d26f-4dbb-95e8-a4f5c55c57a9, "
                  f"service_uuid: {PELW_SERVICE}, properties: 0x10 }}"),
        (LIB, 10, "TX Characteristic: Characteristic { uuid: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9, "
                  f"service_uuid: {PELW_SERVICE}, properties: 0x08 }}"),
        (LIB, 10, "Subscribed to RX characteristic."),
        (LIB, 20, "Read battery level: 87"),
        (LIB, 20, 'Device info: BLEDeviceInfo { manufacturer: "", model: "", serial: "", hardware: "", '
                  'firmware: "" }'),
        (LIB, 20, 'Successfully connected to peripheral: "aa:bb:cc:dd:ee:ff"'),
        (CORE, 10, f"run_connection_state_callback: {ADDR}, Connected"),
    ]
    assert len(bluez.calls(chars["rx"], "StartNotify")) == 1
    assert len(bluez.calls(chars["battery"], "StartNotify")) == 1
    # No Device Information Service: one call all the same, with five empty texts.
    [(id_, info)] = central.info.list()
    assert (id_, info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (ADDR, "", "", "", "", "")


@pytest.mark.parametrize("kind", DATA_CHARACTERISTICS, ids=DATA_CHARACTERISTICS.keys())
async def test_each_data_characteristic_reaches_the_data_callback(central, bluez, kind):
    data_uuid, service = DATA_CHARACTERISTICS[kind]
    chars = bluez.add_peripheral("0A:1B:2C:3D:4E:5F", data_uuid=data_uuid, service=service)
    await ble.connect("0A:1B:2C:3D:4E:5F")
    bluez.notify(chars["rx"], [1, 2, 3])
    bluez.notify(chars["rx"], [])
    assert await central.data.wait(2) == [("0A:1B:2C:3D:4E:5F", b"\x01\x02\x03"), ("0A:1B:2C:3D:4E:5F", b"")]
    assert all(type(d) is bytes for _, d in central.data.list())


async def test_battery_notifications(central, bluez, records):
    chars = bluez.add_peripheral(ADDR, name=None)
    await ble.connect(ADDR)
    for value in ([0x57], [], [0x64, 0x00]):
        bluez.notify(chars["battery"], value)
    bluez.notify(chars["tx"], [9])  # not a data characteristic: nothing
    bluez.notify(chars["rx"], [7])  # marks the end: every value before it has been handled
    await central.data.wait(1)
    await records.wait_for(LIB, "N/A, battery level: 100")
    assert central.battery.list() == [(ADDR, 87), (ADDR, 100)]
    assert central.data.list() == [(ADDR, b"\x07")]
    assert [m for m in records.texts() if "battery level:" in m] == [
        "Read battery level: 87", "N/A, battery level: 87", "N/A, battery level: 100"]


async def test_without_battery_characteristic_the_connection_goes_on(central, bluez, records):
    bluez.add_peripheral(ADDR, battery=None)
    await ble.connect(ADDR)
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 1)]
    assert "Battery characteristic not found." in records.texts()


async def test_battery_read_failure_is_logged(central, bluez, records):
    dev = bluez.add_peripheral(ADDR, battery=None)["device"]
    bsvc = bluez.add_service(dev, 0x10, "0000180f-0000-1000-8000-00805f9b34fb")
    bluez.add_characteristic(bsvc, 0x11, BATTERY_LEVEL, ["read", "notify"], read_error="Not permitted")
    await ble.connect(ADDR)
    assert "Failed to read battery level: [org.bluez.Error.Failed] Not permitted" in records.texts()
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 1)]


async def test_device_information_texts(central, bluez, records):
    bluez.add_peripheral(ADDR, device_info={
        "manufacturer": b"Vexa \xff\xfeLabs\xc3", "model": b"M-1", "serial": b"SN\"42", "hardware": b"rev B",
        "firmware": b"1.2.3"})
    await ble.connect(ADDR)
    [(id_, info)] = await central.info.wait()
    assert id_ == ADDR
    assert (info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (
        "Vexa \ufffd\ufffdLabs\ufffd", "M-1", 'SN"42', "rev B", "1.2.3")
    assert ('Device info: BLEDeviceInfo { manufacturer: "Vexa \ufffd\ufffdLabs\ufffd", model: "M-1", '
            'serial: "SN\\"42", hardware: "rev B", firmware: "1.2.3" }') in records.texts()
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 1)]


# (what the peripheral lacks, the failure text, whether connect brought a link up)
FAILURES = {
    "unknown": ("Peripheral not found", False),
    "refused": ("[org.bluez.Error.Failed] Page Timeout", False),
    "no notify": ("Notify characteristic not found", True),
    "notify outside the device services": ("Notify characteristic not found", True),
    "no write": ("Write characteristic not found", True),
}


@pytest.mark.parametrize("case", FAILURES, ids=FAILURES.keys())
async def test_a_failed_connect_reports_disconnected_and_takes_its_link_down(central, bluez, records, case):
    text, link_up = FAILURES[case]
    if case == "refused":
        chars = {"device": bluez.add_device(ADDR, connect_error="Page Timeout")}
    elif case == "no notify":
        chars = bluez.add_peripheral(ADDR, rx_flags=("read",))
    elif case == "notify outside the device services":
        chars = bluez.add_peripheral(ADDR, service="0000ffe0-0000-1000-8000-00805f9b34fb")
    elif case == "no write":
        chars = bluez.add_peripheral(ADDR, tx_flags=())
    else:
        chars = None
    await ble.connect(ADDR)
    assert (await central.states.wait(2))[:2] == [(ADDR, 0), (ADDR, 3)]
    await records.wait_for(LIB, "Failed to connect to peripheral: " + text)
    assert (LIB, 40, "Failed to connect to peripheral: " + text) in records.all()
    if chars:
        assert len(bluez.calls(chars["device"], "Disconnect")) == (1 if link_up else 0)


async def test_disconnect_ends_the_notification_task(central, bluez, records):
    chars = bluez.add_peripheral(ADDR)
    await ble.connect(ADDR)
    records.clear()
    assert await ble.disconnect(ADDR) == ()
    # Disconnecting comes from the call, Disconnected from the listener once BlueZ reports it.
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 1), (ADDR, 2), (ADDR, 3)]
    for text in (f"disconnect_ble, peripheral_id: {PID}", f"Successfully disconnected from peripheral: {PID}",
                 f"DeviceDisconnected: {PID}"):
        await records.wait_for(LIB, text)
    bluez.notify(chars["rx"], [1])  # no task reads it
    await ble.connect(ADDR)
    bluez.notify(chars["rx"], [2])
    await central.data.wait(1)
    assert central.data.list() == [(ADDR, b"\x02")]


async def test_a_dropped_link_or_a_removed_device_ends_the_notification_task(central, bluez, records):
    chars = bluez.add_peripheral(ADDR)
    await ble.connect(ADDR)
    bluez.update_device(chars["device"], Connected=dbus.Boolean(False))
    await central.states.wait(3)
    bluez.notify(chars["rx"], [1])
    bluez.update_device(chars["device"], Connected=dbus.Boolean(True))
    await ble.connect(ADDR)
    bluez.remove_device(chars["device"])
    await central.states.wait(6)
    assert central.states.list() == [(ADDR, 0), (ADDR, 1), (ADDR, 3), (ADDR, 0), (ADDR, 1), (ADDR, 3)]
    # The task of the second connect ended with the device: a new one gets the next value alone.
    chars = bluez.add_peripheral(ADDR)
    await ble.connect(ADDR)
    bluez.notify(chars["rx"], [3])
    await central.data.wait(1)
    assert central.data.list() == [(ADDR, b"\x03")]


async def test_a_second_connect_keeps_one_notification_task(central, bluez):
    chars = bluez.add_peripheral(ADDR)
    await ble.connect(ADDR)
    await ble.connect(ADDR)
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 1), (ADDR, 0), (ADDR, 1)]
    assert len(bluez.calls(chars["device"], "Connect")) == 1  # already connected: not asked again
    bluez.notify(chars["rx"], [1])
    bluez.notify(chars["rx"], [2])
    await central.data.wait(2)
    bluez.notify(chars["battery"], [5])
    await central.battery.wait(1)
    assert central.data.list() == [(ADDR, b"\x01"), (ADDR, b"\x02")]


async def test_disconnect_of_an_unknown_peripheral_is_logged(central, bluez, records):
    assert await ble.disconnect(ADDR) == ()
    assert await central.states.wait(2) == [(ADDR, 2), (ADDR, 3)]
    await records.wait_for(LIB, "Failed to disconnect from peripheral: Peripheral not found")
    assert (LIB, 40, "Failed to disconnect from peripheral: Peripheral not found") in records.all()


@pytest.mark.parametrize("call", [ble.connect, ble.disconnect], ids=["connect", "disconnect"])
@pytest.mark.parametrize("bad, reason", [
    ("12:34", "IncorrectByteCount"),
    ("AA:BB:CC:DD:EE:FF:00", "IncorrectByteCount"),
    ("AA:BB:CC:DD:EE:FF:", "InvalidDigit(Empty)"),
    ("AA:BB:CC:DD:EE:GG", "InvalidDigit(InvalidDigit)"),
    ("AA:BB:CC:DD:EE:100", "InvalidDigit(PosOverflow)"),
    ("AA-BB-CC-DD-EE-FF", "InvalidDigit(InvalidDigit)"),
    ("", "InvalidDigit(Empty)"),
])
async def test_an_id_that_is_no_address_breaks_down_without_a_record(central, records, call, bad, reason):
    with pytest.raises(Exception) as e:
        await call(bad)
    assert is_breakdown(e.value)
    assert str(e.value) == f'Invalid peripheral id "{bad}": {reason}'
    assert records.all() == [] and central.states.list() == []
    # The module goes on working.
    await ble.disconnect(ADDR)
    assert await central.states.wait(2) == [(ADDR, 2), (ADDR, 3)]


@pytest.mark.parametrize("call", [ble.connect, ble.disconnect], ids=["connect", "disconnect"])
@pytest.mark.parametrize("args, kwargs, text", [
    ((b"AA:BB:CC:DD:EE:FF",), {}, "argument 'id':"),
    ((5,), {}, "argument 'id':"),
    ((), {}, "missing 1 required positional argument: 'id'"),
    ((), {"address": ADDR}, "unexpected keyword argument 'address'"),
])
def test_an_id_of_the_wrong_type_is_refused_at_the_call(call, args, kwargs, text):
    with pytest.raises(TypeError) as e:
        call(*args, **kwargs)
    assert text in str(e.value)


async def test_a_callback_that_raises_is_logged_and_called_again(central, bluez, records):
    chars = bluez.add_peripheral(ADDR)
    failing = Calls(raise_with=ValueError("boom"))
    ble.set_received_data_callback(failing)
    await ble.connect(ADDR)
    bluez.notify(chars["rx"], [1])
    bluez.notify(chars["rx"], [2])
    await failing.wait(2)
    await until(lambda: len([r for r in records.all(PY) if r[1] == 40]) == 2, "two error records")
    for name, level, text in records.all(PY):
        assert text.startswith("Error calling callback: PyErr { type: <class 'ValueError'>, "
                               "value: ValueError('boom'), traceback: Some(")
        assert "raise self.raise_with" in text


async def test_a_callback_that_replaces_itself(central, bluez, records):
    chars = bluez.add_peripheral(ADDR)
    later = Calls()

    def replace_me(id_, data):
        ble.set_received_data_callback(later)

    ble.set_received_data_callback(replace_me)
    await ble.connect(ADDR)
    bluez.notify(chars["rx"], [1])
    bluez.notify(chars["rx"], [2])
    assert await later.wait(1) == [(ADDR, b"\x02")]


async def test_connect_without_adapter_logs_only(python_run):
    result = python_run(module="children.ble_child", args=["connect_without_an_adapter"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["()", "()"]
    assert [line for line in result.stderr.splitlines() if "ble" in line] == [
        "vexa_device_sdk.ble.lib ERROR No central adapter available.",
        "vexa_device_sdk.ble.lib ERROR No central adapter available.",
    ]


async def test_a_value_sent_during_a_second_connect_arrives_once(central, bluez):
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M"})
    await ble.connect(ADDR)
    # The second connect's first device-information read makes the peripheral send a value first:
    # it comes between that connect's subscription and its end.
    sends_first = (f"objects[{chars['rx']!r}].EmitSignal('{PROPS}', 'PropertiesChanged', 'sa{{sv}}as', "
                   f"['{CHAR}', {{'Value': dbus.Array([dbus.Byte(1)], signature='y', variant_level=1)}}, []])\n"
                   f"ret = self.props['{CHAR}']['Value']")
    bluez.mock(chars["device"] + "/service0020/char0021").AddMethod(CHAR, "ReadValue", "a{sv}", "ay", sends_first)
    await ble.connect(ADDR)
    bluez.notify(chars["rx"], [2])
    await until(lambda: (ADDR, b"\x02") in central.data.list(), "the value sent after the connect")
    assert central.data.list() == [(ADDR, b"\x01"), (ADDR, b"\x02")]


async def test_a_stream_of_values_goes_on_across_a_second_connect_once_each_in_order(central, bluez):
    chars = bluez.add_peripheral(ADDR)
    await ble.connect(ADDR)

    def slow(*args):
        # Slower than the peripheral: the running task still holds values when the connect ends.
        time.sleep(0.004)
        central.data(*args)

    ble.set_received_data_callback(slow)
    bluez.notify_every(chars["rx"], 2)
    await central.data.wait(5)
    await ble.connect(ADDR)
    seen = len(central.data)
    await central.data.wait(seen + 20)
    values = [data[0] for _, data in central.data.list()]
    # One byte counting up (modulo 256) from the mock: a repeat, a gap or a swap breaks the count.
    assert [(a, b) for a, b in zip(values, values[1:]) if b != (a + 1) % 256] == []


# How the link ends while connect reads the device (the link drops, or the peripheral vanishes):
# the mock's code run by the read, and what the connect finds at its end.
LINK_ENDS = {
    "dropped": ("objects[{device!r}].UpdateProperties('org.bluez.Device1', {{'Connected': dbus.Boolean(False)}})\n",
                "Peripheral disconnected"),
    "device removed": ("objects['/'].RemoveObject({device!r})\n"
                       "objects['/'].EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas', "
                       "[dbus.ObjectPath({device!r}), ['org.bluez.Device1']])\n",
                       "Peripheral not found"),
}


@pytest.mark.parametrize("end", LINK_ENDS, ids=LINK_ENDS.keys())
async def test_a_link_that_ends_while_connect_reads_the_device_reports_disconnected_once(central, bluez, records,
                                                                                         end):
    code, text = LINK_ENDS[end]
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M"})
    bluez.mock(chars["device"] + "/service0020/char0021").AddMethod(
        CHAR, "ReadValue", "a{sv}", "ay", code.format(device=chars["device"]) + f"ret = self.props['{CHAR}']['Value']")
    await ble.connect(ADDR)
    # A later state of the same peripheral comes after anything the connect still had to report.
    await ble.disconnect(ADDR)
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 3), (ADDR, 2), (ADDR, 3)]
    await records.wait_for(LIB, "Failed to connect to peripheral: " + text)
    assert (LIB, 40, "Failed to connect to peripheral: " + text) in records.all()
    assert not any(m.startswith("Successfully connected") for m in records.texts())


# When the disconnect is asked for: from the device-information callback, which then waits for the
# disconnect to end, or on the heels of the connect call, before either has begun on a worker.
DISCONNECT_DURING_CONNECT = ["from the device-information callback", "right after the connect call"]


@pytest.mark.parametrize("when", DISCONNECT_DURING_CONNECT)
async def test_a_disconnect_asked_during_a_connect_comes_after_it(central, bluez, records, when):
    chars = bluez.add_peripheral(ADDR)
    loop = asyncio.get_running_loop()
    ended = []

    async def disconnect():
        await ble.disconnect(ADDR)

    def disconnect_and_wait(id_, info):
        # The callback holds nothing of the connect's: the disconnect behind it ends meanwhile.
        asyncio.run_coroutine_threadsafe(disconnect(), loop).result(WAIT)
        ended.append(id_)

    if when == DISCONNECT_DURING_CONNECT[0]:
        ble.set_device_info_callback(disconnect_and_wait)
        await ble.connect(ADDR)
        await until(lambda: ended == [ADDR], "the disconnect from the callback")
    else:
        await asyncio.gather(ble.connect(ADDR), ble.disconnect(ADDR))
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 1), (ADDR, 2), (ADDR, 3)]
    assert len(bluez.calls(chars["device"], "Disconnect")) == 1


# How a program gives up a connect that BlueZ holds pending.
GIVE_UPS = {
    "wait_for": lambda call: asyncio.wait_for(call, 0.2),
    "cancel": lambda call: _cancelled(call),
}


# What the child tells of a connect it gave up each way.
GIVE_UPS_ENDED = {"wait_for": "timed out", "cancel": "cancelled"}


async def _cancelled(call):
    call.cancel()
    await call


async def a_connect_held_and_given_up(central, bluez, give_up):
    """A peripheral whose Connect BlueZ holds, as one out of reach, and a connect to it given up
    as `give_up` says once BlueZ has it and its Connecting has been heard (a state not yet told
    when its call is given up is not told at all); the peripheral's objects."""
    chars = bluez.add_peripheral(ADDR)
    bluez.hold_connect(chars["device"])
    connect = ble.connect(ADDR)
    await until(lambda: len(bluez.calls(chars["device"], "Connect")) == 1, "the connect held by BlueZ")
    assert await central.states.wait(1) == [(ADDR, 0)]
    with pytest.raises((asyncio.TimeoutError, asyncio.CancelledError)):
        await GIVE_UPS[give_up](connect)
    return chars


@pytest.mark.parametrize("give_up", GIVE_UPS, ids=GIVE_UPS.keys())
async def test_a_disconnect_after_a_cancelled_connect_begins_at_once_and_abandons_it(central, bluez, records,
                                                                                     give_up):
    chars = await a_connect_held_and_given_up(central, bluez, give_up)
    # BlueZ holds a Connect for up to a minute: a disconnect that waited for it would not end here.
    assert await asyncio.wait_for(ble.disconnect(ADDR), WAIT) == ()
    # The give-up's own Disconnect, which ends the pending Connect, and the disconnect's.
    assert bluez.link_calls(chars["device"]) == ["Connect", "Disconnect", "Disconnect"]
    # The state the given-up connect leaves comes before the disconnect's states.
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 3), (ADDR, 2), (ADDR, 3)]
    await records.wait_for(LIB, f"Successfully disconnected from peripheral: {PID}")
    assert (LIB, 20, f"Successfully disconnected from peripheral: {PID}") in records.all()


# A callback that calls for its own peripheral and waits: the state it waits on, and the states of
# that peripheral it then sees (the call's own come after the callback's).
WAITING_CALLBACKS = {
    "reconnect on Disconnected": [0, 1, 3, 0, 1],
    "disconnect on Connecting": [0, 1, 2, 3],
}


@pytest.mark.parametrize("case", WAITING_CALLBACKS, ids=WAITING_CALLBACKS.keys())
def test_a_callback_may_call_for_its_peripheral_and_wait(bluez, python_run, case):
    bluez.add_adapter()
    second = "0A:1B:2C:3D:4E:5F"
    bluez.add_peripheral(ADDR)
    bluez.add_peripheral(second)
    # A callback that could not go on would keep the process from exiting: it runs apart, bounded.
    result = python_run(module="children.ble_child", args=["callback_that_waits", case, ADDR, second], timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('second reported', True), ('call ended', True)]",
        f"{WAITING_CALLBACKS[case]} [0, 1, 3]",
    ]


def test_a_logging_handler_may_call_for_the_peripheral_on_a_record_made_inside_its_connect(bluez, python_run):
    """The record of a connect beginning is made while the connect holds the peripheral's line: a
    handler that disconnects on it and waits ends as a callback would, the disconnect after the
    connect."""
    bluez.add_adapter()
    bluez.add_peripheral(ADDR)
    result = python_run(module="children.ble_child", args=["handler_that_disconnects_on_the_connect_record", ADDR],
                        timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[()] [0, 1, 2, 3]"]


# What becomes of the peripheral once the program has connected again: it comes in reach (BlueZ
# answers both Connect calls), or stays out of reach and the second connect is given up as well.
# The states the program sees, and what the second call ended with by each way to give up.
AGAIN = {
    "in reach": ([0, 3, 0, 1], {"wait_for": "()", "cancel": "()"}),
    "out of reach": ([0, 3, 0, 3], GIVE_UPS_ENDED),
}


@pytest.mark.parametrize("then", AGAIN, ids=AGAIN.keys())
@pytest.mark.parametrize("give_up", GIVE_UPS, ids=GIVE_UPS.keys())
def test_a_connect_again_after_a_cancelled_connect_begins_at_once(bluez, python_run, give_up, then):
    """The given-up connect leaves BlueZ's Connect pending for up to a minute; the next connect to
    the same peripheral takes its place at once, and the process exits with Connect calls still
    pending. Both run in a child whose every wait, and the whole process, end well inside that
    minute."""
    bluez.add_adapter()
    chars = bluez.add_peripheral(ADDR)
    bluez.hold_connect(chars["device"])
    result = python_run(module="children.ble_child",
                        args=["connect_again_after_a_cancelled_connect", give_up, then, ADDR], timeout=45)
    assert result.returncode == 0, result.stderr
    states, second = AGAIN[then]
    assert result.stdout.splitlines() == [
        f"first: {GIVE_UPS_ENDED[give_up]}", f"second: {second[give_up]}", f"states: {states}"]
    assert len(bluez.calls(chars["device"], "Connect")) == 2


@pytest.mark.parametrize("give_up", GIVE_UPS, ids=GIVE_UPS.keys())
async def test_the_pending_connect_of_a_cancelled_connect_is_ended_by_the_give_up(central, bluez, records, give_up):
    chars = await a_connect_held_and_given_up(central, bluez, give_up)
    await records.wait_for(LIB, f"Taking down the link of a given-up connect, peripheral_id: {PID}")
    assert (LIB, 20, f"Taking down the link of a given-up connect, peripheral_id: {PID}") in records.all()
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 3)]
    # BlueZ abandons a pending Connect on Disconnect: the peripheral coming in reach later brings
    # nothing up, and nothing is left for a later connect to find.
    assert bluez.link_calls(chars["device"]) == ["Connect", "Disconnect"]
    bluez.release_connect(chars["device"])
    assert not bluez.connected(chars["device"])
    assert await asyncio.wait_for(ble.connect(ADDR), WAIT) == ()
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 3), (ADDR, 0), (ADDR, 1)]
    assert bluez.link_calls(chars["device"]) == ["Connect", "Disconnect", "Connect"]


@pytest.mark.parametrize("give_up", GIVE_UPS, ids=GIVE_UPS.keys())
async def test_a_connect_cancelled_after_its_link_came_up_takes_it_down(central, bluez, records, give_up):
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M", "model": b"X"})
    manufacturer = chars["device"] + "/service0020/char0021"
    # The connect waits in its first read of the device, its link up.
    bluez.hold_reads(manufacturer)
    connect = ble.connect(ADDR)
    await until(lambda: len(bluez.calls(manufacturer, "ReadValue")) == 1, "the read held by the peripheral")
    assert await central.states.wait(1) == [(ADDR, 0)]  # a state not yet told at the give-up is not told
    with pytest.raises((asyncio.TimeoutError, asyncio.CancelledError)):
        await GIVE_UPS[give_up](connect)
    bluez.release_reads(manufacturer)
    await records.wait_for(LIB, f"DeviceDisconnected: {PID}")
    assert len(bluez.calls(chars["device"], "Disconnect")) == 1
    assert not bluez.connected(chars["device"])
    await records.wait_for(LIB, f"Taking down the link of a given-up connect, peripheral_id: {PID}")
    assert (LIB, 20, f"Taking down the link of a given-up connect, peripheral_id: {PID}") in records.all()
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 3)]
    assert not any(m.startswith("Successfully connected") for m in records.texts())


async def test_a_late_link_that_will_not_go_down_is_logged_and_frees_the_peripherals_line(central, bluez, records):
    chars = bluez.add_peripheral(ADDR)
    bluez.hold_connect(chars["device"])
    bluez.mock(chars["device"]).AddMethod("org.bluez.Device1", "Disconnect", "", "",
                                         "raise dbus.exceptions.DBusException('Busy', name='org.bluez.Error.Failed')")
    connect = ble.connect(ADDR)
    await until(lambda: len(bluez.calls(chars["device"], "Connect")) == 1, "the connect held by BlueZ")
    assert await central.states.wait(1) == [(ADDR, 0)]  # a state not yet told at the give-up is not told
    with pytest.raises(asyncio.CancelledError):
        await _cancelled(connect)
    await central.states.wait(2)
    bluez.release_connect(chars["device"])
    await records.wait_for(LIB, "Failed to take down the link of a given-up connect: [org.bluez.Error.Failed] Busy")
    # The link stayed up; the next connect, behind the failed attempt in the line, finds it so once
    # the module has heard it come up (BlueZ may tell it after the failed Disconnect's answer).
    await records.wait_for(LIB, f"DeviceConnected: {PID}")
    assert await asyncio.wait_for(ble.connect(ADDR), WAIT) == ()
    assert await central.states.wait(4) == [(ADDR, 0), (ADDR, 3), (ADDR, 0), (ADDR, 1)]
    assert len(bluez.calls(chars["device"], "Connect")) == 1


LATE_LINK_FATES = ("A later call keeps the link of a given-up connect", "Taking down the link of a given-up connect")

# A second connect of the peripheral made before or after the cancel() of a first one whose Connect
# BlueZ holds: only one made before keeps the link; one made after is served after the give-up,
# which ends the pending Connect, and connects afresh. What BlueZ is asked, in order, what becomes of
# the first connect's link, and the states the program hears.
SECOND_CONNECTS = {
    "made before the cancel()": (["Connect", "Connect"],
                                 [f"A later call keeps the link of a given-up connect, peripheral_id: {PID}"],
                                 [(ADDR, 0), (ADDR, 0), (ADDR, 1)]),
    "made after the cancel()": (["Connect", "Disconnect", "Connect"],
                                [f"Taking down the link of a given-up connect, peripheral_id: {PID}"],
                                [(ADDR, 0), (ADDR, 3), (ADDR, 0), (ADDR, 1)]),
}


@pytest.mark.parametrize("when", SECOND_CONNECTS, ids=SECOND_CONNECTS.keys())
@pytest.mark.parametrize("give_up", GIVE_UPS, ids=GIVE_UPS.keys())
async def test_only_a_connect_made_before_the_cancel_keeps_the_link_of_a_given_up_one(central, bluez, records,
                                                                                       give_up, when):
    asked, fates, states = SECOND_CONNECTS[when]
    chars = bluez.add_peripheral(ADDR)
    bluez.hold_connect(chars["device"])
    first = ble.connect(ADDR)
    await until(lambda: len(bluez.calls(chars["device"], "Connect")) == 1, "the connect held by BlueZ")
    await central.states.wait(1)
    second = ble.connect(ADDR) if when == "made before the cancel()" else None
    with pytest.raises((asyncio.TimeoutError, asyncio.CancelledError)):
        await GIVE_UPS[give_up](first)
    second = second or ble.connect(ADDR)
    await until(lambda: len(bluez.calls(chars["device"], "Connect")) == 2, "the second connect held by BlueZ")
    bluez.release_connect(chars["device"])
    assert await asyncio.wait_for(second, WAIT) == ()
    await records.until(lambda _: any(m.startswith(LATE_LINK_FATES) for m in records.texts()), "the late link's fate")
    assert [m for m in records.texts() if m.startswith(LATE_LINK_FATES)] == fates
    assert bluez.link_calls(chars["device"]) == asked
    assert bluez.connected(chars["device"])
    assert await central.states.wait(len(states)) == states


def _cancelled_from_another_thread(call):
    """cancel() made by a thread of its own while the loop's thread waits for it."""
    got = []
    thread = threading.Thread(target=lambda: got.append(call.cancel()))
    thread.start()
    thread.join()
    assert got == [True]


def _hold_loop_until(records, text):
    """Holds the loop's thread until the record `text` is made: what the loop would settle meanwhile
    (the connect's end) waits, so that a cancel() made then finds the call unsettled."""
    deadline = time.monotonic() + WAIT
    while not any(m == text for _, _, m in records.all()):
        assert time.monotonic() < deadline, f"no record {text!r} within {WAIT} s"
        with records.changed:
            records.changed.wait(0.005)


async def _link_up_answer_held(bluez, records, central, chars, connecting_held):
    """BlueZ brings the link up and holds its answer: the connect waits while its link is up."""
    bluez.hold_connect_answer(chars["device"])
    connect = ble.connect(ADDR)
    await central.states.wait(1)
    await records.wait_for(LIB, f"DeviceConnected: {PID}")
    return connect


async def _connected_queued(bluez, records, central, chars, connecting_held):
    """The connect has queued Connected, whose delivery waits behind the Connecting callable; the
    loop's thread is held from before the connect could end."""
    manufacturer = chars["device"] + "/service0020/char0021"
    bluez.hold_reads(manufacturer)
    connect = ble.connect(ADDR)
    await connecting_held.wait()
    await until(lambda: len(bluez.calls(manufacturer, "ReadValue")) == 1, "the read held by the peripheral")
    bluez.release_reads(manufacturer)
    _hold_loop_until(records, f'Successfully connected to peripheral: "{ADDR}"')
    return connect


# The moments of a give-up at which the connect's Connected is on its way or about to be, and how
# the program gives up there. With Connected queued the loop's thread is held, and a wait_for's
# time-out needs that thread.
GIVE_UP_MOMENTS = {"link up, BlueZ's answer held": _link_up_answer_held, "Connected queued": _connected_queued}
MOMENT_GIVE_UPS = {
    "cancel": lambda call: call.cancel(),
    "from another thread": _cancelled_from_another_thread,
    "wait_for": None,
}
MOMENT_ROWS = [(moment, give_up) for moment in GIVE_UP_MOMENTS for give_up in MOMENT_GIVE_UPS
               if not (moment == "Connected queued" and give_up == "wait_for")]


@pytest.mark.parametrize("moment, give_up", MOMENT_ROWS, ids=[f"{m}-{g}" for m, g in MOMENT_ROWS])
async def test_no_connected_is_heard_once_cancel_has_returned(central, bluez, records, moment, give_up):
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M"})
    released = threading.Event()
    connecting_held = asyncio.Event()
    loop = asyncio.get_running_loop()

    def states(id_, state):
        central.states(id_, state)
        if state == 0 and moment == "Connected queued":
            loop.call_soon_threadsafe(connecting_held.set)
            released.wait(WAIT)
    ble.set_connection_state_callback(states)
    connect = await GIVE_UP_MOMENTS[moment](bluez, records, central, chars, connecting_held)
    if give_up == "wait_for":
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(connect, 0.2)
    else:
        MOMENT_GIVE_UPS[give_up](connect)
        assert connect.cancelled()
    released.set()
    # Heard before the give-up: Connecting alone.
    assert central.states.list()[:1] == [(ADDR, 0)]
    # A disconnect made now is served after the give-up's undo: whatever that tells comes first.
    assert await asyncio.wait_for(ble.disconnect(ADDR), WAIT) == ()
    heard = await central.states.wait(4)
    assert (ADDR, 1) not in heard
    assert heard == [(ADDR, 0), (ADDR, 3), (ADDR, 2), (ADDR, 3)]
    assert not bluez.connected(chars["device"])
    assert len(central.states) == 4
    assert central.info.list() == []


# A connect whose link is up as it asks BlueZ: BlueZ answers that it is (the link brought up by
# another's Connect a moment before), or the module knows it is up and asks nothing. Either way the
# connect goes on and ends Connected. What BlueZ is asked.
LINK_UP_ALREADY = {
    "BlueZ answers AlreadyConnected": ["Connect"],
    "the link up before the call": [],
}


@pytest.mark.parametrize("case", LINK_UP_ALREADY, ids=LINK_UP_ALREADY.keys())
async def test_a_connect_whose_link_is_up_already_goes_on_and_ends_connected(central, bluez, records, case):
    chars = bluez.add_peripheral(ADDR)
    if case == "BlueZ answers AlreadyConnected":
        bluez.answer_already_connected(chars["device"])
    else:
        bluez.update_device(chars["device"], Connected=dbus.Boolean(True), ServicesResolved=dbus.Boolean(True))
        await records.wait_for(LIB, f"DeviceConnected: {PID}")
    assert await asyncio.wait_for(ble.connect(ADDR), WAIT) == ()
    assert bluez.link_calls(chars["device"]) == LINK_UP_ALREADY[case]
    assert await central.states.wait(2) == [(ADDR, 0), (ADDR, 1)]
    assert bluez.connected(chars["device"])
    assert f'Successfully connected to peripheral: "{ADDR}"' in records.texts()
    assert not any(m.startswith("Failed to connect") for m in records.texts())
    assert len(bluez.calls(chars["rx"], "StartNotify")) == 1


def test_the_process_exits_while_the_link_of_a_cancelled_connect_is_taken_down(bluez, python_run):
    """BlueZ never answers the Disconnect with which the give-up takes the link down: the exit does
    not wait for it. A wait for that answer would end only with the child's bound."""
    bluez.add_adapter()
    chars = bluez.add_peripheral(ADDR)
    bluez.hold_connect(chars["device"])
    bluez.hold_disconnect(chars["device"])
    result = python_run(module="children.ble_child", args=["exit_while_a_late_link_is_taken_down", ADDR],
                        timeout=45)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["first: cancelled", "Disconnect asked"]
    assert len(bluez.calls(chars["device"], "Disconnect")) == 1


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """Bytes the C heap has handed out, in every arena and in mapped blocks. Under AddressSanitizer,
    whose allocator serves every malloc and leaves the C library's arenas as they were, its own
    count of the bytes allocated and not freed."""
    process = ctypes.CDLL(None)
    try:
        allocated = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        process.mallinfo2.restype = _MallInfo2
        info = process.mallinfo2()
        return info.uordblks + info.hblkhd
    allocated.restype = ctypes.c_size_t
    return allocated()


BUS = "vexa_device_sdk.ble.bluez.bus"
PERIPHERALS, WARM_UP = 2000, 500


# 2,500 connections, each a few steps of a moment: a minute alone, several on a loaded machine with
# the sanitizers' runtime; each step has its own bound, this one only stops a run gone astray.
@pytest.mark.timeout(900)
async def test_nothing_is_kept_of_peripherals_that_are_gone(central, bluez, records):
    """A central meeting peripheral after peripheral (rotating private addresses): each connected,
    disconnected and then removed by BlueZ. What the module holds for them stays flat."""
    logging.getLogger(BUS).setLevel(logging.DEBUG)
    held = []
    # pytest keeps every record for its report: measured without it.
    root = logging.getLogger()
    reporting = [h for h in root.handlers if type(h).__module__.startswith("_pytest")]
    for handler in reporting:
        root.removeHandler(handler)
    try:
        await meet_peripherals(central, bluez, records, held)
        grown = heap_in_use() - held.pop()
    finally:
        for handler in reporting:
            root.addHandler(handler)
    assert grown / PERIPHERALS < 400, f"{grown} bytes more after {PERIPHERALS} peripherals"
    # The adapter's own objects, and nothing of any peripheral.
    assert max(held) == held[0], held


async def meet_peripherals(central, bluez, records, held):
    """Connects, disconnects and removes WARM_UP + PERIPHERALS peripherals; appends to `held` what
    the bus held after each removal, and last the heap in use after the warm-up."""
    for i in range(WARM_UP + PERIPHERALS):
        if i == WARM_UP:
            gc.collect()
            before = heap_in_use()
        address = f"C0:00:00:00:{i >> 8:02X}:{i & 0xFF:02X}"
        chars = bluez.add_peripheral(address)
        assert await asyncio.wait_for(ble.connect(address), WAIT) == ()
        assert await asyncio.wait_for(ble.disconnect(address), WAIT) == ()
        await central.states.wait(4)
        bluez.remove_device(chars["device"])
        removed = f"Removed {chars['device']}, object paths held: "
        await until(lambda: any(m.startswith(removed) for n, _, m in records.all(BUS)), removed)
        [text] = [m for n, _, m in records.all(BUS) if m.startswith(removed)]
        held.append(int(text[len(removed):]))
        # Neither the records nor the calls the test keeps grow with the peripherals.
        records.clear()
        with central.states.lock:
            central.states.items.clear()
    gc.collect()
    held.append(before)


@pytest.mark.parametrize("flood", [False, True], ids=["quiet", "during a notification flood"])
async def test_a_disconnect_awaited_tells_disconnected_before_the_next_connect_tells_anything(central, bluez,
                                                                                             flood):
    """The listener tells of the link going down; the disconnect returns only once that is in the
    peripheral's line, so the next connect's states come after it."""
    chars = bluez.add_peripheral(ADDR)
    if flood:
        bluez.notify_every(chars["rx"], 1)
    cycles = 60
    for _ in range(cycles):
        assert await asyncio.wait_for(ble.connect(ADDR), WAIT) == ()
        assert await asyncio.wait_for(ble.disconnect(ADDR), WAIT) == ()
    states = await central.states.wait(4 * cycles)
    assert [s for _, s in states] == [0, 1, 2, 3] * cycles


# The mock's read of the manufacturer name, once: the adapter goes away, then the link drops, so
# no listener ever reports the drop that the connect finds at its end.
SILENT_LISTENER_DROP = (
    "if not getattr(self, 'dropped', False):\n"
    "    self.dropped = True\n"
    "    objects['/'].RemoveObject('/org/bluez/hci0')\n"
    "    objects['/'].EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas', "
    "[dbus.ObjectPath('/org/bluez/hci0'), ['org.bluez.Adapter1']])\n"
    "    objects[{device!r}].UpdateProperties('org.bluez.Device1', {{'Connected': dbus.Boolean(False)}})\n"
    "ret = self.props['org.bluez.GattCharacteristic1']['Value']\n")

# What the program does while the peripheral's lines wait for that report (the child's word for
# it), with how many workers (None: one per processor), and what it prints.
WHILE_KEPT = {
    "exit": ("exit", None, ["states: [0, 3]"]),
    "connect again on one worker": ("again", "1", ["states: [0, 3, 0, 1, 2, 3]", "served while kept: True"]),
    "fork, then connect again": ("fork", None, ["child: RuntimeError", "child exit status: 0",
                                                "states: [0, 3, 0, 1, 2, 3]", "served while kept: True"]),
    "connect again from the callback": ("callback", None, ["states: [0, 3, 0, 1, 2, 3]", "served while kept: True"]),
    # The connect given up once it has found its link down: its own Disconnected is dropped and the
    # give-up tells the state it leaves, or it was heard and is not told again.
    "given up, its Disconnected waiting": ("cancel-waiting", None, ["cancel(): True", "states: [0, 3, 0, 1, 2, 3]"]),
    "given up, its Disconnected heard": ("cancel-heard", None, ["cancel(): True", "states: [0, 3, 0, 1, 2, 3]"]),
}


@pytest.mark.parametrize("then", WHILE_KEPT, ids=WHILE_KEPT.keys())
def test_lines_kept_for_a_listener_that_never_reports_hold_up_nothing(bluez, python_run, then):
    """The connect tells its own Disconnected and the peripheral's lines wait for the listener's
    report of the same change, for up to ten seconds. Meanwhile the process exits at once, the next
    calls for the peripheral are served at once however few workers there are, also from the
    callback that hears that Disconnected, and a forked child refuses the peripheral at once. A
    connect given up there leaves one Disconnected, heard before cancel() returned or told by the
    give-up, before the next connect's states."""
    word, workers, printed = WHILE_KEPT[then]
    bluez.add_adapter()
    chars = bluez.add_peripheral(ADDR, device_info={"manufacturer": b"M"})
    bluez.mock(chars["device"] + "/service0020/char0021").AddMethod(
        CHAR, "ReadValue", "a{sv}", "ay", SILENT_LISTENER_DROP.format(device=chars["device"]))
    result = python_run(module="children.ble_child", args=["lines_kept_for_a_silent_listener", word, ADDR],
                        env={"VEXA_WORKER_THREADS": workers}, timeout=60)
    ended = time.monotonic()
    assert result.returncode == 0, result.stdout + result.stderr
    assert not any(finding in result.stderr for finding in ("runtime error:", "AddressSanitizer")), result.stderr
    lines = result.stdout.splitlines()
    if word == "exit":
        exiting = float(lines.pop().removeprefix("exiting at "))
        # It takes some 25 ms. Neither the ten seconds of the lines' wait nor the two seconds the exit
        # gives a worker still busy in a handler, however slow the machine.
        assert ended - exiting < 1.5
    assert lines == printed
