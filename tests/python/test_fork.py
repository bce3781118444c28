"""A process that has used the SDK forks: the child starts runtimes of its own, so what it makes
works as in the parent, while what it inherited refuses every call at once; the parent goes on."""
import ctypes
import json
import os
import signal
import subprocess
import sys

import pytest

FAILED = " failed after 3 attempts"
INHERITED = (" was made before this process was forked: its port and tasks belong to the parent process. "
             "Make a new one in this process")
CALL_OF_THE_PARENT = ("The call was started before this process was forked: its port and tasks belong to the "
                      "parent process. Make it again in this process")
BLE_OF_THE_PARENT = ("BLE was used before this process was forked: its D-Bus connection and tasks belong to the "
                     "parent process. Use BLE in the parent, or in a process started with the spawn method")


def ends_with_failed(errors):
    return all(e.endswith(FAILED) for e in errors)


# (case, check of the child's outcome)
CASES = [
    ("new_client_to_a_silent_hand", lambda o: o["error"].endswith(FAILED)),
    ("two_calls_at_once", lambda o: len(o["errors"]) == 2 and ends_with_failed(o["errors"])),
    ("kit_start", lambda o: o == {"written": True}),
    ("objects_from_before_the_fork", lambda o: o == {
        "client call": "PyModbusClient" + INHERITED,
        "client close": "PyModbusClient" + INHERITED,
        "kit request": "PyTutelDevice" + INHERITED,
        "kit start": "PyTutelDevice" + INHERITED,
    }),
    ("drop_what_the_parent_made", lambda o: o == {"dropped": True}),
    ("loop_from_before_the_fork", lambda o: o["error"].endswith(FAILED)),
    ("pool", lambda o: len(o["errors"]) == 2 and ends_with_failed(o["errors"])),
    ("call_ended_before_the_fork", lambda o: o == {"child": CALL_OF_THE_PARENT}),
    ("ble_used_before_the_fork", lambda o: o == dict.fromkeys(
        ["init_adapter", "start_scan", "stop_scan", "connect", "disconnect"], BLE_OF_THE_PARENT)),
]


@pytest.mark.parametrize("case, check", CASES, ids=[c[0] for c in CASES])
def test_a_forked_child_is_served_by_runtimes_of_its_own(python_run, case, check):
    # The child program bounds each forked child itself (it kills one that does not answer), and
    # checks that its own clients, the one of a live hand among them, still work after the fork.
    r = python_run(module="children.fork_child", args=[case], timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert "hung" not in result, f"the forked child did not answer: {r.stderr[-2000:]}"
    assert check(result["outcome"]), result["outcome"]


def _table_rows():
    from support.reference_page import functions_and_classes
    return [f"{module}:{name}" for module, name, _ in functions_and_classes()]


# What a child does with an object of these, or with what these take, made before the fork: it
# raises at once, naming the class.
REFUSED_BEFORE = {
    "vexa_device_sdk:MessageParser": "MessageParser",
    "vexa_device_sdk:PyTcpClient": "PyTcpClient",
    "vexa_device_sdk:PySerialStream": "PySerialStream",
    "vexa_device_sdk.orvik:PyModbusClient": "PyModbusClient",
    "vexa_device_sdk.orvik:modbus_close": "PyModbusClient",
    "vexa_device_sdk.tutel:PyTutelDevice": "PyTutelDevice",
}


def expected(name, way, outcome):
    """True when `outcome` is what the child may do with `name` made `way`."""
    if name.startswith("vexa_device_sdk.ble:") and not name.split(":")[1].startswith("set_"):
        # The table's process has used BLE (with no bus) by the first of these children: in each
        # of them the parent's connection is refused at the call.
        return outcome == "raised at the call: " + BLE_OF_THE_PARENT
    if way == "before" and name in REFUSED_BEFORE:
        return outcome == "raised at the call: " + REFUSED_BEFORE[name] + INHERITED
    if name == "vexa_device_sdk.orvik:PyModbusClient":
        # The child's own client calls a terminal that nobody answers on.
        return outcome.startswith("raised when awaited: RuntimeError") and outcome.endswith(FAILED)
    return outcome == "works"


@pytest.mark.timeout(900)
def test_every_public_name_in_a_forked_child(python_run):
    """Each class and module function of the reference page, made (or called) before the fork or
    only in the child: it works there or raises at the call, and never hangs. After each child
    the parent, with the child still alive, closes and reopens its own ports and is answered."""
    from children.fork_table_child import RECIPES
    rows = _table_rows()
    assert sorted(rows) == sorted(RECIPES), "a name of the reference page without its case here, or one too many"
    r = python_run(module="children.fork_table_child", args=rows, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    wrong = {f"{name} ({way})": outcome for name, ways in results.items() for way, outcome in ways.items()
             if not expected(name, way, outcome)}
    assert not wrong, wrong


def under_address_sanitizer():
    """Whether this process runs on AddressSanitizer's runtime (preloaded, as the sanitizer stage
    runs the tests), which its children inherit."""
    try:
        ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return False
    return True


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case, children", [("kit_buffers", 100), ("handed_records", 5),
                                             ("released_references", 30)])
def test_a_child_forked_while_threads_are_busy_in_the_sdk(python_run, case, children):
    """kit_buffers: workers fill the sensor buffers while the process forks; each child reads them.
    handed_records: a thread's record is with a sleeping handler when the process forks; each
    child waits for a record of its own worker. released_references: a thread releases references
    off the interpreter lock while the process forks; each child releases one too. No child hangs
    or misses its record."""
    if case == "released_references" and under_address_sanitizer():
        # That thread allocates and frees without a pause, and this toolchain's AddressSanitizer
        # does not hold its allocator's locks across a fork: a child can inherit one held and hang
        # in its first allocation (seen in gdb: a size class's region lock), whatever the SDK does.
        pytest.skip("AddressSanitizer's allocator is not fork-safe beside a thread that allocates all the time")
    r = python_run(module="children.fork_busy_child", args=[case, str(children)], timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert result == {"children": children, "hung": 0, "failed": []}, result


@pytest.mark.timeout(120)
def test_a_child_forked_while_a_workers_record_is_on_its_way_exits_without_waiting_for_it(python_run):
    """The exit waits up to 5 s for workers' records still on their way to logging; those counted
    at the fork are the parent's, and a child that waited for them would wait the whole bound."""
    r = python_run(module="children.fork_exit_child", timeout=100)
    assert r.returncode == 0, r.stderr[-3000:]
    took = json.loads(r.stdout.strip().splitlines()[-1])["exit_hooks_took"]
    assert took < 2.5, took


def connections_of(bus, pid):
    """The unique names on `bus` of connections made by process `pid`."""
    import dbus
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    names = []
    for name in daemon.ListNames():
        if not name.startswith(":"):
            continue
        try:
            if daemon.GetConnectionUnixProcessID(name) == pid:
                names.append(str(name))
        except dbus.DBusException:
            pass  # gone meanwhile
    return names


@pytest.mark.timeout(180)
@pytest.mark.parametrize("how", ["return", "_exit"])
def test_a_process_that_used_ble_leaves_the_bus_when_it_ends_though_its_child_lives(bluez, how):
    """A process scans over its bus connection and forks a child that lives on; when the process
    ends, its connection leaves the bus (and BlueZ forgets what it asked for), child or no child."""
    from support.wait_support import wait_until
    bluez.add_adapter()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    parent = subprocess.Popen([sys.executable, "-m", "children.ble_child", "fork_then_end", how],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    child = None
    try:
        child = int(parent.stdout.readline())
        assert connections_of(bluez.bus, parent.pid), "the scanning process is not on the bus"
        parent.stdin.write("end\n")
        parent.stdin.close()
        assert parent.wait(timeout=60) == 0
        wait_until(lambda: not connections_of(bluez.bus, parent.pid), "the ended process's connection to go", 20)
    finally:
        if child is not None:
            os.kill(child, signal.SIGKILL)
        if parent.poll() is None:
            parent.kill()
            parent.wait()


async def test_a_fork_waits_for_every_lock_it_takes_and_those_of_the_shared_states_are_among_them():
    # Every ProcessLock is held while another thread forks: a callback slot's, the kit's buffer's
    # and the running loop's completion queue's must be among them (a plain mutex would be copied
    # into the child as held by whoever held it), and the child uses each state without waiting.
    import vexa_bridge_probe as probe
    assert probe.fork_with_every_lock_held() == {
        "callback slot": True, "kit buffer": True, "loop completions": True, "child": 0}
