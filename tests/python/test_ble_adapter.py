"""Adapter initialisation and the central-event listener, against a mock BlueZ."""
import pytest

from support.ble_support import CORE, LIB, Calls
from vexa_device_sdk import ble


async def init(records, count=1):
    await ble.init_adapter()
    await records.wait_for(LIB, "central.events listener started.", count)


async def test_init_chooses_the_first_adapter_by_path_and_names_the_others(bluez, records):
    bluez.add_adapter("hci1")
    bluez.add_adapter("hci0")
    assert await ble.init_adapter() == ()
    # The last record of the state the listener finds when it starts.
    await records.wait_for(CORE, "run_adapter_state_callback: PoweredOn")
    call = [
        (LIB, 20, "Using adapter: hci0 (00:01:02:03:04:05)"),
        (LIB, 10, "Other adapter: hci1 (01:02:03:04:05:06)"),
        (LIB, 20, "Central adapter initialized."),
    ]
    # The listener the call starts logs on a line of its own: its records keep their own order.
    got = records.all(LIB)
    assert [r for r in got if r in call] == call
    assert [r for r in got if r not in call] == [
        (LIB, 20, "Starting central event listener..."),
        (LIB, 20, "Initializing central event listener..."),
        (LIB, 20, "central.events listener started."),
        (LIB, 20, "Central StateUpdate: PoweredOn"),
    ]


async def test_init_without_an_adapter_resolves_and_logs_the_failure(bluez, records):
    assert await ble.init_adapter() == ()
    await records.wait_for(LIB, "Failed to initialize central adapter: No Bluetooth adapters found.")
    assert records.all(LIB) == [
        (LIB, 40, "Failed to initialize central adapter: No Bluetooth adapters found."),
    ]


def test_init_without_a_bus_resolves_and_logs_the_failure(python_run, tmp_path):
    result = python_run(module="children.ble_child", args=["init_without_a_bus"],
                        env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/none"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["()", "()"]
    errors = [line for line in result.stderr.splitlines() if line.startswith("vexa_device_sdk.ble.lib ERROR")]
    assert errors[0].startswith("vexa_device_sdk.ble.lib ERROR Failed to initialize central adapter: ")
    assert errors[1:] == ["vexa_device_sdk.ble.lib ERROR No central adapter available."]


async def test_adapter_states_reach_the_callback(bluez, records):
    states = Calls()
    ble.set_adapter_state_callback(states)
    path = bluez.add_adapter()
    await init(records)
    bluez.set_powered(path, False)
    bluez.set_powered(path, True)
    bluez.remove_adapter()
    assert await states.wait(4) == [(1,), (2,), (1,), (0,)]
    await records.wait_for(LIB, "central.events stopped.")
    assert [(n, m) for n, _, m in records.all() if "StateUpdate" in m or "run_adapter" in m] == [
        (LIB, "Central StateUpdate: PoweredOn"), (CORE, "run_adapter_state_callback: PoweredOn"),
        (LIB, "Central StateUpdate: PoweredOff"), (CORE, "run_adapter_state_callback: PoweredOff"),
        (LIB, "Central StateUpdate: PoweredOn"), (CORE, "run_adapter_state_callback: PoweredOn"),
        (LIB, "Central StateUpdate: Unknown"), (CORE, "run_adapter_state_callback: Unknown"),
    ]


@pytest.mark.parametrize("how", ["never", "unset"])
def test_state_update_without_a_callback_is_logged(bluez, python_run, how):
    # A fresh interpreter, in which no adapter-state callback was ever set, or one was unset.
    path = bluez.add_adapter()
    result = python_run(module="children.ble_child", args=["state_update_without_a_callback", path, how])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "vexa_device_sdk.ble.lib 20 Central StateUpdate: PoweredOn",
        "vexa_device_sdk.ble.core 20 run_adapter_state_callback: PoweredOn",
        "vexa_device_sdk.ble.core 40 Adapter state callback is not set",
        "vexa_device_sdk.ble.lib 20 Central StateUpdate: PoweredOff",
        "vexa_device_sdk.ble.core 20 run_adapter_state_callback: PoweredOff",
        "vexa_device_sdk.ble.core 40 Adapter state callback is not set",
    ]


async def test_a_second_init_keeps_one_listener(bluez, records):
    states = Calls()
    ble.set_adapter_state_callback(states)
    hci1 = bluez.add_adapter("hci1")
    await init(records)
    # The same adapter again: the running listener stays, and no event is handled twice.
    await ble.init_adapter()
    await records.wait_for(LIB, "Central adapter initialized.", 2)
    assert records.count(LIB, "Central adapter initialized.") == 2
    assert records.count(LIB, "Starting central event listener...") == 1
    bluez.set_powered(hci1, False)
    await states.wait(2)
    # Another adapter comes first: the listener of the old one ends before the new one's starts.
    hci0 = bluez.add_adapter("hci0")
    await ble.init_adapter()
    await records.wait_for(LIB, "central.events listener started.", 2)
    await records.wait_for(LIB, "central.events stopped.")
    bluez.set_powered(hci1, True)
    bluez.set_powered(hci0, False)
    await states.wait(4)
    # Each listener starts by telling the state it finds.
    assert states.list() == [(1,), (2,), (1,), (2,)]
    await records.wait_for(LIB, "Using adapter: hci0 (00:01:02:03:04:05)")
    assert records.texts().count("Using adapter: hci0 (00:01:02:03:04:05)") == 1


@pytest.mark.parametrize("powered", [True, False], ids=["powered", "powered off"])
async def test_a_listener_tells_the_state_it_finds_once(bluez, records, powered):
    states = Calls()
    ble.set_adapter_state_callback(states)
    bluez.add_adapter()
    await init(records)
    bluez.remove_adapter()
    await records.wait_for(LIB, "central.events stopped.")
    path = bluez.add_adapter()
    if not powered:
        bluez.set_powered(path, False)
    await init(records, 2)
    found = 1 if powered else 2
    assert await states.wait(3) == [(1,), (0,), (found,)]
    # The next change comes right after it: the state found was told only once.
    bluez.set_powered(path, not powered)
    assert await states.wait(4) == [(1,), (0,), (found,), (3 - found,)]


def test_the_adapter_chosen_again_beside_scans_never_freezes_the_interpreter(bluez, python_run):
    bluez.add_adapter()
    result = python_run(module="children.ble_child", args=["init_beside_scans", "20"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["20 rounds"]
