"""Scanning: filters, the flag that gates scan results, and how advertisements become results."""
import asyncio
import threading

import dbus
import pytest

from support.ble_support import ADAPTER, CORE, DEVICE, LIB, PELW_SERVICE, QUORIN_SERVICE, WAIT, Calls
from vexa_device_sdk import ble

HCI0 = "/org/bluez/hci0"


@pytest.fixture
async def adapter(bluez, records):
    """An initialised adapter whose listener runs, with fresh scan callbacks."""
    bluez.add_adapter()
    await ble.init_adapter()
    # The last record of the state the listener finds when it starts.
    await records.wait_for(CORE, "run_adapter_state_callback: PoweredOn")
    results, discovered = Calls(), Calls()
    ble.set_scan_result_callback(results)
    ble.set_device_discovered_callback(discovered)
    records.clear()
    return results, discovered


def discovery_calls(bluez):
    return [(m, [list(map(str, a)) if isinstance(a, list) else a for a in args])
            for m in ("SetDiscoveryFilter", "StartDiscovery", "StopDiscovery")
            for _, args in bluez.calls(HCI0, m)]


@pytest.mark.parametrize("call", [
    lambda: ble.start_scan(), lambda: ble.start_scan(None), lambda: ble.start_scan([]),
    lambda: ble.start_scan(with_uuids=()),
], ids=["omitted", "None", "empty list", "empty tuple by keyword"])
async def test_a_scan_without_filter(adapter, bluez, records, call):
    assert await call() == ()
    assert records.texts() == ["start_scan_with_uuids: []"]
    filters = [args[0] for _, args in bluez.calls(HCI0, "SetDiscoveryFilter")]
    assert [(list(f["UUIDs"]), str(f["Transport"])) for f in filters] == [([], "le")]
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 1


async def test_filter_texts_in_every_form_are_passed_in_order_in_lower_case(adapter, bluez, records):
    texts = ["0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "{4de50001-a20c-ae01-bf63-0242ac130002}",
             "urn:uuid:0000180F-0000-1000-8000-00805F9B34FB", "0000180f00001000800000805f9b34fb",
             "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"]
    want = ["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "4de50001-a20c-ae01-bf63-0242ac130002",
            "0000180f-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb",
            "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"]
    assert await ble.start_scan(texts) == ()
    assert records.texts() == ["start_scan_with_uuids: [" + ", ".join(want) + "]"]
    [(_, (scan_filter,))] = bluez.calls(HCI0, "SetDiscoveryFilter")
    assert [str(u) for u in scan_filter["UUIDs"]] == want


@pytest.mark.parametrize("bad", ["", "0d740001", "0d740001-d26f-4dbb-95e8-a4f5c55c57a", "0d740001d26f-4dbb-95e8-a4f5c55c57a9x",
                                 "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57ag",
                                 "uri:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9"])
async def test_a_text_that_is_no_uuid_fails_the_awaitable_and_starts_nothing(adapter, bluez, records, bad):
    with pytest.raises(RuntimeError, match="Invalid UUID"):
        await ble.start_scan([PELW_SERVICE, bad])
    assert records.all() == []
    assert bluez.calls(HCI0, "StartDiscovery") == []
    await ble.start_scan()  # the flag was left alone: this one starts
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 1


@pytest.mark.parametrize("value, text", [
    ("0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "argument 'with_uuids': 'str' object cannot be converted to a list"),
    (5, "argument 'with_uuids':"),
    ([PELW_SERVICE, 5], "argument 'with_uuids':"),
    ({"a": 1}, "argument 'with_uuids':"),
])
def test_a_filter_of_the_wrong_type_is_refused_at_the_call(value, text):
    with pytest.raises(TypeError) as e:
        ble.start_scan(value)  # raises before any awaitable exists
    assert str(e.value).startswith(text)


async def test_a_second_start_while_scanning_asks_nothing_more(adapter, bluez, records):
    await ble.start_scan()
    await ble.start_scan([PELW_SERVICE])
    assert records.texts() == ["start_scan_with_uuids: []", f"start_scan_with_uuids: [{PELW_SERVICE}]"]
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 1
    await ble.stop_scan()
    await ble.start_scan()
    assert len(bluez.calls(HCI0, "StopDiscovery")) == 1
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 2


async def test_a_stop_without_a_scan_only_logs(adapter, bluez, records):
    assert await ble.stop_scan() == ()
    assert records.texts() == ["stop_scan"]
    assert bluez.calls(HCI0, "StopDiscovery") == []


async def test_a_refused_start_is_logged_and_does_not_count_as_running(adapter, bluez, records):
    mock = bluez.mock(HCI0)
    mock.AddMethod(ADAPTER, "StartDiscovery", "", "",
                   "raise dbus.exceptions.DBusException('Busy', name='org.bluez.Error.InProgress')")
    assert await ble.start_scan() == ()
    await records.wait_for(LIB, "Failed to start scan: [org.bluez.Error.InProgress] Busy")
    assert records.texts() == ["start_scan_with_uuids: []",
                               "Failed to start scan: [org.bluez.Error.InProgress] Busy"]
    assert [lvl for _, lvl, _ in records.all()] == [20, 40]
    mock.AddMethod(ADAPTER, "StartDiscovery", "", "", "")
    await ble.start_scan()
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 2


# (scanning before, the calls made at once, discovering after)
OVERLAPS = {
    "start, stop": (False, lambda: (ble.start_scan(), ble.stop_scan()), False),
    "stop, start": (True, lambda: (ble.stop_scan(), ble.start_scan()), True),
    "start, stop, start": (False, lambda: (ble.start_scan(), ble.stop_scan(), ble.start_scan()), True),
}


@pytest.mark.parametrize("case", OVERLAPS.values(), ids=OVERLAPS.keys())
async def test_starts_and_stops_called_together_take_turns(adapter, bluez, records, case):
    before, calls, after = case
    if before:
        await ble.start_scan()
    assert set(await asyncio.gather(*calls())) == {()}
    assert bluez.discovering(HCI0) == after
    # What the module believes matches the adapter: the next call in each direction is obeyed.
    await ble.stop_scan()
    assert not bluez.discovering(HCI0)
    await ble.start_scan()
    assert bluez.discovering(HCI0)
    assert not [t for t in records.texts() if t.startswith("Failed")]


async def removed_and_added_again(bluez, records):
    bluez.remove_adapter()
    await records.wait_for(LIB, "central.events stopped.")
    bluez.add_adapter()


async def bluez_restarted(bluez, records):
    bluez.restart()
    await records.wait_for(LIB, "central.events stopped.")
    bluez.add_adapter()


async def powered_off_and_on(bluez, records):
    bluez.set_powered(HCI0, False)
    await records.wait_for(LIB, "Central StateUpdate: PoweredOff")
    bluez.set_powered(HCI0, True)


@pytest.mark.parametrize("leave", [removed_and_added_again, bluez_restarted, powered_off_and_on],
                         ids=["adapter removed", "BlueZ restarted", "power off"])
async def test_a_scan_ends_with_its_adapter(adapter, bluez, records, leave):
    await ble.start_scan()
    assert bluez.discovering(HCI0)
    await leave(bluez, records)
    assert not bluez.discovering(HCI0)
    await ble.init_adapter()
    await ble.start_scan()
    assert bluez.discovering(HCI0)
    await ble.stop_scan()
    assert not bluez.discovering(HCI0)
    assert not [t for t in records.texts() if t.startswith("Failed")]


def test_without_an_adapter_start_fails_and_leaves_no_scan_running(bluez, python_run):
    # A fresh interpreter, in which no adapter was ever initialised.
    bluez.add_adapter()
    result = python_run(module="children.ble_child", args=["scan_without_an_adapter"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["RuntimeError No central adapter available.", "()", "()"]
    assert len(bluez.calls(HCI0, "StartDiscovery")) == 1


# (advertised services, manufacturer data, battery level, pairing flag, whether the kind records appear)
MANUFACTURER_TABLE = {
    "pelw": ([PELW_SERVICE], {0x5A57: [87, 1]}, 87, True, True),
    "pelw pairing byte 2": ([PELW_SERVICE], {0x5A57: [50, 2]}, 50, False, True),
    "pelw short": ([PELW_SERVICE], {0x5A57: [87]}, 0, False, True),
    "secondary company id": ([PELW_SERVICE], {0x575A: [33, 1]}, 33, True, True),
    "primary preferred": ([PELW_SERVICE], {0x575A: [33, 1], 0x5A57: [44, 0]}, 44, False, True),
    "quorin": ([QUORIN_SERVICE], {0x5A57: [0, 0, 0, 0, 0, 0, 90, 1]}, 90, True, True),
    "quorin pairing 0xff": ([QUORIN_SERVICE], {0x5A57: [0, 0, 0, 0, 0, 0, 90, 255]}, 90, False, True),
    "quorin short": ([QUORIN_SERVICE], {0x5A57: [0, 0, 0, 0, 0, 0, 90]}, 0, False, True),
    "both kinds read as pelw": ([QUORIN_SERVICE, PELW_SERVICE], {0x5A57: [7, 1, 0, 0, 0, 0, 90, 0]}, 7, True, True),
    "both kinds, one byte": ([PELW_SERVICE, QUORIN_SERVICE], {0x5A57: [7]}, 0, False, True),
    "neither kind": ([], {0x5A57: [87, 1]}, 0, False, False),
}


@pytest.mark.parametrize("case", MANUFACTURER_TABLE.values(), ids=MANUFACTURER_TABLE.keys())
async def test_manufacturer_data_gives_level_and_pairing_by_kind(adapter, bluez, records, case):
    uuids, data, level, pairing, kind_records = case
    results, _ = adapter
    await ble.start_scan()
    bluez.add_device("0A:1B:2C:3D:4E:5F", name="Band", rssi=-60, uuids=uuids, manufacturer=data)
    [(id_, result)] = await results.wait()
    assert (id_, result.id, result.name, result.rssi) == ("0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F", "Band", -60)
    assert (result.battery_level, result.is_in_pairing_mode) == (level, pairing)
    # The records reach logging on a line of their own: the result's own record is the last.
    last = (f'Device address: 0A:1B:2C:3D:4E:5F, name: Some("Band"), RSSI: -60, '
            f'is_in_pairing_mode: {str(pairing).lower()}, battery_level: {level}')
    await records.wait_for(LIB, last)
    kinds = [t for t in records.texts() if t.startswith("is_pelw")]
    assert bool(kinds) == kind_records
    assert records.texts()[-1] == last


async def test_kind_without_company_data_warns(adapter, bluez, records):
    results, _ = adapter
    await ble.start_scan()
    bluez.add_device("0A:1B:2C:3D:4E:5F", uuids=[QUORIN_SERVICE], manufacturer={0x1234: [1, 2]})
    [(_, result)] = await results.wait()
    assert (result.name, result.rssi, result.battery_level, result.is_in_pairing_mode) == ("N/A", 0, 0, False)
    await records.wait_for(LIB, "Device address: 0A:1B:2C:3D:4E:5F, name: None, RSSI: 0, is_in_pairing_mode: false, "
                                "battery_level: 0")
    assert [(lvl, t) for _, lvl, t in records.all(LIB)][1:] == [
        (10, "ManufacturerDataAdvertisement: PeripheralId(0A:1B:2C:3D:4E:5F), {4660: [1, 2]}"),
        (30, "is_pelw: false, is_quorin: true"),
        (30, "No manufacturer data found."),
        (20, "Device address: 0A:1B:2C:3D:4E:5F, name: None, RSSI: 0, is_in_pairing_mode: false, battery_level: 0"),
    ]


async def handled_so_far(bluez, records):
    """Returns once the listener has handled every event announced before the call. The record
    of an advertisement comes before the listener reads the scan flag for it, so it cannot say
    that; an adapter state update reads no flag, and events are handled in the order they come."""
    count = records.count(LIB, "Central StateUpdate: PoweredOn")
    bluez.set_powered(HCI0, True)
    await records.wait_for(LIB, "Central StateUpdate: PoweredOn", count + 1)


async def test_results_flow_only_while_a_scan_runs_and_survive_a_stop(adapter, bluez, records):
    results, discovered = adapter
    bluez.add_device("00:00:00:00:00:01", name="early", rssi=-1, manufacturer={0x5A57: [1, 1]})
    await handled_so_far(bluez, records)
    await ble.start_scan()
    bluez.add_device("00:00:00:00:00:02", name="during", rssi=-2, uuids=[PELW_SERVICE],
                     manufacturer={0x5A57: [9, 1]})
    await results.wait()
    await discovered.wait()
    await ble.stop_scan()
    bluez.add_device("00:00:00:00:00:03", name="after", rssi=-3, manufacturer={0x5A57: [1, 1]})
    # Handled before the next scan starts: the flag is read when the listener handles an event.
    await handled_so_far(bluez, records)
    # Without setting the callbacks again, the next scan delivers to them.
    await ble.start_scan()
    bluez.add_device("00:00:00:00:00:04", manufacturer={0x5A57: [1, 1]})
    await results.wait(2)
    await discovered.wait(2)
    assert [r.id for _, r in results.list()] == ["00:00:00:00:00:02", "00:00:00:00:00:04"]
    found = [(i, r.id, r.name, r.rssi, r.is_in_pairing_mode, r.battery_level) for i, r in discovered.list()]
    # A discovered device reports no advertised state, even when its manufacturer data has one.
    assert found == [("00:00:00:00:00:02", "00:00:00:00:00:02", "during", -2, False, 0),
                     ("00:00:00:00:00:04", "00:00:00:00:00:04", "N/A", 0, False, 0)]


async def test_no_result_of_a_stopped_scan_is_heard_once_the_stop_has_returned(adapter, bluez, records):
    """Forty peripherals advertise at once, and the scan is stopped while the callable takes the
    first result: the other results are on their way to it when the stop returns."""
    addresses = [f"00:00:00:00:01:{i:02X}" for i in range(40)]
    loop = asyncio.get_running_loop()
    first, released = asyncio.Event(), threading.Event()
    heard = Calls()

    def result(id_, _):
        heard(id_)
        if len(heard) == 1:
            loop.call_soon_threadsafe(first.set)
            released.wait(WAIT)
    ble.set_scan_result_callback(result)
    states = Calls()
    ble.set_adapter_state_callback(states)
    await ble.start_scan()
    for address in addresses:
        bluez.add_device(address, manufacturer={0x5A57: [1, 1]})
    await asyncio.wait_for(first.wait(), WAIT)
    # Each result is recorded once the scan flag has let it through, just before it is queued.
    await records.until(lambda _: sum(m.startswith("Device address: 00:00:00:00:01:") for m in records.texts()) == 40,
                        "the forty results on their way")
    assert await ble.stop_scan() == ()
    stopped = len(heard)
    released.set()
    # An adapter state goes through the same line as the results, after every one queued before it.
    told = len(states)
    bluez.set_powered(HCI0, True)
    await states.wait(told + 1)
    assert stopped == 1
    assert heard.list() == [(addresses[0],)], f"{len(heard) - stopped} results heard after the stop returned"


async def test_a_device_coming_back_into_range_is_discovered_again(adapter, bluez, records):
    _, discovered = adapter
    await ble.start_scan()
    path = bluez.add_device("00:00:00:00:00:05", name="back")
    await discovered.wait()
    bluez.announce_change(path, DEVICE, {"RSSI": dbus.Int16(-40)})
    await discovered.wait(2)
    assert [(r.name, r.rssi) for _, r in discovered.list()] == [("back", 0), ("back", -40)]


# The callback the listener calls, and the states of the first peripheral once its call has ended.
LISTENER_CALLBACKS = {
    "adapter state": [],
    "scan result": [],
    "device discovered": [0, 1],
}


@pytest.mark.parametrize("case", LISTENER_CALLBACKS, ids=LISTENER_CALLBACKS.keys())
def test_a_listener_callback_may_call_and_wait_while_other_states_are_reported(bluez, python_run, case):
    bluez.add_adapter()
    first, second, scanned = "AA:BB:CC:DD:EE:FF", "0A:1B:2C:3D:4E:5F", "00:00:00:00:00:07"
    bluez.add_peripheral(first)
    bluez.add_peripheral(second)
    bluez.add_device(scanned, name="Band", uuids=[PELW_SERVICE])
    # A callback that could not go on would keep the process from exiting: it runs apart, bounded.
    result = python_run(module="children.ble_child", args=["listener_callback_that_waits", case, first, second,
                                                           scanned], timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('second reported', True), ('call ended', True)]",
        f"{LISTENER_CALLBACKS[case]} [0, 1, 3]",
    ]
