"""A process that uses the SDK and then forks, run as `python -m children.fork_child <case>`.

Before the fork it makes a hand client of a silent terminal, a kit device and a client of a
simulated hand, starts the kit's stream and awaits a call of each, so the runtimes' workers, the loop's registration and the
device's tasks all exist; for `ble_used_before_the_fork` it also starts a private system bus with a
mock BlueZ, chooses its adapter and scans. Then one forked child (or, for `pool`, the workers of a fork-started
multiprocessing.Pool) runs the case and sends back what it saw. A child that has not answered
within CHILD_BOUND seconds is killed and reported as hung. The last line of the output is JSON:
{"outcome": ...} or {"hung": true}; then the parent's client is called once more."""
import asyncio
import atexit
import gc
import json
import multiprocessing
import os
import select
import sys
import time

from children.child_pipe import answer_within, fork_answering
from sim_hand import SimHand
from support.hand_support import past_a_held_hand
import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel

CHILD_BOUND = 30
FAILED = " failed after 3 attempts"


def silent_terminal():
    """(master, path of the slave) of a terminal that nobody answers on."""
    master, slave = os.openpty()
    return master, os.ttyname(slave)


def error_of(result):
    return str(result) if isinstance(result, BaseException) else f"no error: {result!r}"


async def silent_call(client):
    try:
        return {"error": error_of(await client.get_voltage(1))}
    except RuntimeError as e:
        return {"error": str(e)}


def new_client_to_a_silent_hand(before):
    _, path = silent_terminal()
    return asyncio.run(silent_call(orvik.PyModbusClient(path, 115200, 1)))


def two_calls_at_once(before):
    _, path = silent_terminal()
    client = orvik.PyModbusClient(path, 115200, 1)

    async def both():
        got = await asyncio.gather(client.get_voltage(1), client.get_device_sn(1), return_exceptions=True)
        return {"errors": [error_of(r) for r in got]}
    return asyncio.run(both())


def kit_start(before):
    master, path = silent_terminal()
    device = tutel.PyTutelDevice(path, 115200)

    async def start_and_ask():
        await device.start_data_stream(sdk.MessageParser("kit", sdk.MsgType.Tutel))
        await device.get_device_info()
    asyncio.run(start_and_ask())
    # The request was written before its call ended: it waits in the terminal.
    return {"written": bool(select.select([master], [], [], 10)[0]) and len(os.read(master, 4096)) > 0}


def what_each_raises(calls, awaited):
    """The RuntimeError text of each call (awaited first when `awaited`), made inside a running loop."""

    async def each():
        seen = {}
        for name, call in calls.items():
            try:
                result = call()
                seen[name] = f"no error: {(await result) if awaited else result!r}"
            except RuntimeError as e:
                seen[name] = str(e)
        return seen
    return asyncio.run(each())


def objects_from_before_the_fork(before):
    """Each call on an object the parent made raises at once, before any awaitable exists."""
    client, device = before["client"], before["device"]
    calls = {
        "client call": lambda: client.get_voltage(1),
        "client close": lambda: orvik.modbus_close(client),
        "kit request": lambda: device.get_device_info(),
        "kit start": lambda: device.start_data_stream(sdk.MessageParser("kit", sdk.MsgType.Tutel)),
    }
    return what_each_raises(calls, awaited=False)


def drop_what_the_parent_made(before):
    """The child lets go of every object the parent made, the parent's live client among them."""
    before.clear()
    gc.collect()
    return {"dropped": True}


PERIPHERAL = "AA:BB:CC:DD:EE:01"


def ble_used_before_the_fork(before):
    """Each BLE call raises at once: the parent's bus connection and listener are not the child's."""
    calls = {
        "init_adapter": lambda: ble.init_adapter(),
        "start_scan": lambda: ble.start_scan(None),
        "stop_scan": lambda: ble.stop_scan(),
        "connect": lambda: ble.connect(PERIPHERAL),
        "disconnect": lambda: ble.disconnect(PERIPHERAL),
    }
    return what_each_raises(calls, awaited=True)


def pool_worker(_):
    return new_client_to_a_silent_hand(None)["error"]


def pool(before):
    with multiprocessing.get_context("fork").Pool(2) as workers:
        pending = workers.map_async(pool_worker, range(2), chunksize=1)
        try:
            return {"errors": pending.get(CHILD_BOUND)}
        except multiprocessing.TimeoutError:
            workers.terminate()
            return None


CASES = {f.__name__: f for f in (new_client_to_a_silent_hand, two_calls_at_once, kit_start,
                                 objects_from_before_the_fork, drop_what_the_parent_made, ble_used_before_the_fork)}


def before_the_fork():
    _, hand_path = silent_terminal()
    kit_master, kit_path = silent_terminal()
    client = orvik.PyModbusClient(hand_path, 115200, 1)
    device = tutel.PyTutelDevice(kit_path, 115200)

    async def use():
        assert (await silent_call(client))["error"].endswith(FAILED)
        await device.start_data_stream(sdk.MessageParser("kit", sdk.MsgType.Tutel))
        await device.get_device_info()
    loop = asyncio.new_event_loop()
    loop.run_until_complete(use())
    return {"client": client, "device": device, "kit_master": kit_master, "loop": loop}


def in_a_forked_child(case, before):
    """Runs `case` in a forked child; its outcome, or None when it did not answer in time."""
    return child_outcome(*fork_answering(case, before))


def forked_between_runs_of_a_loop(before):
    """The parent's loop, made and run before the fork, is run again in the child with a new
    client. The parent waits for the child without running that loop."""

    def case(before):
        _, path = silent_terminal()
        return before["loop"].run_until_complete(silent_call(orvik.PyModbusClient(path, 115200, 1)))

    return in_a_forked_child(case, before)


def call_ended_before_the_fork(before):
    """A modbus_open ends on its worker while the loop is busy, and the coroutine forks before the
    loop has settled it: the child's await of that call is refused at once, the parent's await
    gets its client. A loop of its own, whose descriptor nothing but this call wakes."""
    _, path = silent_terminal()
    loop = asyncio.new_event_loop()

    async def open_then_fork():
        opening = orvik.modbus_open(path, orvik.Baudrate.Baud115200, 1)
        # The ended call wakes the loop through its completion queue's descriptor, the loop's only
        # reader besides its own: once that is readable the outcome is queued, and not yet settled.
        queue = [fd for fd in loop._selector.get_map() if fd != loop._ssock.fileno()]
        assert select.select(queue, [], [], CHILD_BOUND)[0], "the open did not end"
        out, into = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                try:
                    seen = f"no error: {type(await opening).__name__}"
                except RuntimeError as e:
                    seen = str(e)
                os.write(into, json.dumps({"child": seen}).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(into)
        # The parent settles its call only once the child has answered: the two loops share the
        # wake-up, and the parent's drain would take it from the child.
        outcome = child_outcome(pid, out)
        client = await opening
        await orvik.modbus_close(client)
        return outcome
    try:
        return loop.run_until_complete(open_then_fork())
    finally:
        loop.close()


def child_outcome(pid, out):
    """What the child `pid` writes to `out`, or None (and the child killed) when it is late."""
    received = answer_within(pid, out, CHILD_BOUND)
    if received is None:
        return None
    return json.loads(received) if received else {"child failed": True}


def scanning_with_a_mock_bluez(loop):
    """A mock BlueZ with one adapter and one peripheral, whose adapter this process has chosen
    and scans with; returns (bus, bluez, adapter path)."""
    from support.ble_support import Bluez, PrivateSystemBus
    from support.wait_support import wait_until
    bus = PrivateSystemBus()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    bluez = Bluez(bus.address)
    path = bluez.add_adapter()
    bluez.add_device(PERIPHERAL, name="Pelw")

    async def init_and_scan():
        await ble.init_adapter()
        await ble.start_scan(None)
    loop.run_until_complete(init_and_scan())
    wait_until(lambda: bluez.discovering(path), "the parent's scan")
    return bus, bluez, path


def scan_goes_on_in_the_parent(loop, bluez, path):
    """The parent still stops and starts its scan over its own bus connection."""
    from support.wait_support import until

    async def stop_start_stop():
        for call, discovering in ((ble.stop_scan, False), (lambda: ble.start_scan(None), True), (ble.stop_scan, False)):
            await call()
            await until(lambda: bluez.discovering(path) == discovering, f"discovering {discovering} in the parent")
    loop.run_until_complete(stop_start_stop())


if __name__ == "__main__":
    name = sys.argv[1]
    before = before_the_fork()
    uses_ble = name == "ble_used_before_the_fork"
    if uses_ble:
        system_bus, bluez, adapter_path = scanning_with_a_mock_bluez(before["loop"])
        # The bus and BlueZ are processes of their own: they go even when a check fails.
        atexit.register(system_bus.stop)
        atexit.register(bluez.stop)
    hand = SimHand(generation="v1").__enter__()
    # Held by `before` alone, so that a child that clears its copy lets go of the client.
    before["live"] = orvik.PyModbusClient(hand.port, 115200, 1)

    async def live_calls(n):
        # The hand is a thread of this process: a loaded machine may hold it past the client's
        # limits, which fails a call by no fault of the client's, and the call is made again.
        return [await past_a_held_hand(hand, lambda: before["live"].get_device_sn(1)) for _ in range(n)]
    serial_number, = before["loop"].run_until_complete(live_calls(1))
    if name == "pool":
        outcome = pool(before)
    elif name == "loop_from_before_the_fork":
        outcome = forked_between_runs_of_a_loop(before)
    elif name == "call_ended_before_the_fork":
        outcome = call_ended_before_the_fork(before)
    else:
        outcome = in_a_forked_child(CASES[name], before)
    # The parent's own runtimes, clients and loop go on as before the fork, whatever the child did
    # with its copies of them.
    assert before["loop"].run_until_complete(silent_call(before["client"]))["error"].endswith(FAILED)
    assert before["loop"].run_until_complete(live_calls(5)) == [serial_number] * 5
    if uses_ble:
        scan_goes_on_in_the_parent(before["loop"], bluez, adapter_path)
    before["loop"].close()
    hand.__exit__(None, None, None)
    print(json.dumps({"hung": True} if outcome is None else {"outcome": outcome}))
