"""Every BLE call given up in each way a program gives one up, against a mock BlueZ: once cancel()
has returned True nothing of the call reaches the callables, what it made is undone, and the next
call on the same peripheral or scan is served at once and works."""
import pytest

from support.reference_page import functions_and_classes

ADAPTER_MODULE = "vexa_device_sdk.ble"

# The reference page's full names of the module's awaitables: every one has rows below.
BLE_AWAITABLES = {f"{ADAPTER_MODULE}.{name}" for name in
                  ("init_adapter", "start_scan", "stop_scan", "connect", "disconnect")}

MOMENTS = ["before it runs", "while it runs", "after it finished", "from another thread"]
ADDRESSES = [f"AA:BB:CC:DD:EE:{i:02X}" for i in range(1, 1 + len(MOMENTS))]
ADVERTISER = "0A:1B:2C:3D:4E:5F"


def test_every_awaitable_of_the_module_has_rows():
    # The callback setters return None at once; every other function of the module is awaited.
    documented = {f"{module}.{name}" for module, name, kind in functions_and_classes()
                  if module == ADAPTER_MODULE and kind == "function" and not name.startswith("set_")}
    assert documented == BLE_AWAITABLES


@pytest.mark.parametrize("call", sorted(n.rsplit(".", 1)[1] for n in BLE_AWAITABLES))
def test_a_given_up_call_leaves_nothing_and_the_next_call_works(bluez, python_run, call):
    bluez.add_adapter()
    for address in ADDRESSES:
        bluez.add_peripheral(address, device_info={"manufacturer": b"M"})
    bluez.add_device(ADVERTISER, name="Advertiser", rssi=-50, uuids=[])
    result = python_run(module="children.ble_give_up_child", args=["calls", call, *MOMENTS], timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [f"{moment}: ok" for moment in MOMENTS], result.stderr[-3000:]


PAIRS = ["connect/connect", "connect/disconnect", "disconnect/connect"]
# Which of the two calls is given up, and when: at once (before either has begun on a worker, as
# far as the program can tell) or once it has begun (its record written, the loop thread held so
# that the call's end cannot be settled first).
# Each row three times over: the faults these catch are races, and a row costs a fraction of a second.
PAIR_ROWS = [f"{which}:{when}" for which in ("first", "second") for when in ("at once", "once it has begun")] * 3


@pytest.mark.parametrize("pair", PAIRS)
def test_two_calls_for_a_peripheral_one_given_up_end_with_the_links_state(bluez, python_run, pair):
    bluez.add_adapter()
    for i in range(1, 1 + len(PAIR_ROWS)):
        bluez.add_peripheral(f"AA:BB:CC:DD:EE:{i:02X}", device_info={"manufacturer": b"M"})
    result = python_run(module="children.ble_give_up_child", args=["pairs", pair, *PAIR_ROWS], timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [f"{row}: ok" for row in PAIR_ROWS], result.stderr[-3000:]


# A try meets the moment unless a pair of objects was freed between the collection that primed it
# and the SDK's arguments: most do, alone or crowded (3 meetings took 3 to 8 tries).
COLLECTION_TRIES = 40


def test_a_call_given_up_while_the_sdk_builds_a_callables_arguments_is_heard_no_more(bluez, python_run):
    # Building the arguments can run Python code (a collection's finalizers), and that code may
    # give the call up: whether it was given up is asked again after them.
    bluez.add_adapter()
    addresses = [f"AA:BB:CC:DD:{i // 256:02X}:{i % 256:02X}" for i in range(1, 1 + COLLECTION_TRIES)]
    for address in addresses:
        bluez.add_peripheral(address, device_info={"manufacturer": b"M"})
    result = python_run(module="children.ble_give_up_child", args=["collected", *addresses], timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[:-1] == [f"met {n}: ok" for n in range(1, len(lines))], result.stdout + result.stderr[-3000:]
    assert len(lines) > 1, f"the moment was never met: {result.stdout}"

