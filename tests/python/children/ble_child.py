"""The process of one BLE test that needs an interpreter in which the module's Bluetooth state is
untouched (no adapter initialised, no callback set), run as `python -m children.ble_child <scenario>
[argument]`; the scenario is one of SCENARIOS."""
import asyncio
import logging
import os
import signal
import sys

from support.log_support import keep
from vexa_device_sdk import ble

# What the console shows of a record: enough to tell the logger and the level.
CONSOLE = "%(name)s %(levelname)s %(message)s"


def init_without_a_bus():
    logging.basicConfig(level=logging.DEBUG, format=CONSOLE)

    async def main():
        print(await ble.init_adapter())
        print(await ble.connect("AA:BB:CC:DD:EE:FF"))
    asyncio.run(main())


def state_update_without_a_callback(path, how="never"):
    """The adapter at `path` (on the mock BlueZ) powered off, with no adapter-state callable
    (`how`: "never" set, or "unset" by None); prints the records of its state."""
    import dbus
    records = keep("vexa_device_sdk")
    if how == "unset":
        ble.set_adapter_state_callback(lambda *args: None)
        ble.set_adapter_state_callback(None)

    async def until(text):
        await records.until(lambda got: any(m == text for _, _, m in got), repr(text))

    async def main():
        await ble.init_adapter()
        # The listener first tells the state it finds.
        await until("Adapter state callback is not set")
        bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        mock = dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")
        mock.UpdateProperties("org.bluez.Adapter1", {"Powered": False})
        await records.until(lambda got: sum(m == "Adapter state callback is not set" for _, _, m in got) == 2,
                            "the second update")
    asyncio.run(main())
    for name, level, text in records.list():
        if "StateUpdate" in text or "adapter_state" in text or "Adapter state" in text:
            print(name, level, text)


def connect_without_an_adapter():
    logging.basicConfig(level=logging.DEBUG, format=CONSOLE)
    ble.set_connection_state_callback(print)

    async def main():
        print(await ble.connect("not an address"))
        print(await ble.disconnect("AA:BB:CC:DD:EE:FF"))
    asyncio.run(main())


def scan_without_an_adapter():
    async def main():
        for call in (ble.start_scan, ble.stop_scan):
            try:
                print(await call())
            except RuntimeError as e:
                print("RuntimeError", e)
        await ble.init_adapter()
        print(await ble.start_scan())
    asyncio.run(main())


def init_beside_scans(rounds):
    """The adapter chosen again beside scans, `rounds` times, with records at Info going to a
    handler that lets other threads run while it writes, as one writing to a file does. Each round
    starts its scan on the calling thread while the choice's worker is in that handler with
    "Central adapter initialized."."""
    import threading
    import time
    initialized = threading.Event()

    class SlowWriter(logging.Handler):
        # Without the handler's own lock, which would hold the next record back on its own.
        def handle(self, record):
            if record.getMessage() == "Central adapter initialized.":
                initialized.set()
                time.sleep(0.02)
            return True
    logging.basicConfig(level=logging.INFO, handlers=[SlowWriter()])

    async def main():
        await ble.init_adapter()
        for _ in range(int(rounds)):
            initialized.clear()
            init = ble.init_adapter()
            if not initialized.wait(20):
                sys.exit("the adapter was not chosen")
            await ble.start_scan()
            await ble.stop_scan()
            await init
        print(rounds, "rounds")
    asyncio.run(main())


def callback_that_waits(case, first, second):
    """A connection-state callback that, on the state `case` names for `first`, drops the link of
    `second` and waits for that to be reported, then makes a call for `first` and waits for it to
    end; prints what it saw and the states of both peripherals. Both are peripherals on the mock
    BlueZ, `second` connected first. Each wait has a bound, so that a callback that cannot go on
    still ends and the process with it."""
    import threading
    import dbus
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])

    def set_connected(address, value):
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock").UpdateProperties(
            "org.bluez.Device1", {"Connected": dbus.Boolean(value)})

    trigger, call, expected = {"reconnect on Disconnected": (3, ble.connect, 5),
                               "disconnect on Connecting": (0, ble.disconnect, 4)}[case]
    states = {first: [], second: []}
    lock = threading.Lock()
    changed = threading.Condition(lock)
    armed = threading.Event()
    seen = []
    loops = []

    def wait_for(condition):
        with changed:
            return changed.wait_for(condition, 15)

    def callback(id_, state):
        with changed:
            states[id_].append(state)
            changed.notify_all()
        if id_ != first or state != trigger or not armed.is_set():
            return
        armed.clear()
        set_connected(second, False)
        seen.append(("second reported", wait_for(lambda: 3 in states[second])))

        async def make_call():
            await call(first)
        try:
            asyncio.run_coroutine_threadsafe(make_call(), loops[0]).result(15)
            seen.append(("call ended", True))
        except Exception as e:
            seen.append(("call ended", type(e).__name__))

    async def main():
        loops.append(asyncio.get_running_loop())
        ble.set_connection_state_callback(callback)
        await ble.init_adapter()
        await ble.connect(second)
        if trigger == 3:
            await ble.connect(first)
            await asyncio.to_thread(wait_for, lambda: states[first] == [0, 1])
            armed.set()
            set_connected(first, False)
        else:
            armed.set()
            await ble.connect(first)
        await asyncio.to_thread(wait_for, lambda: len(states[first]) >= expected)
    asyncio.run(main())
    print(seen)
    print(states[first], states[second])


def listener_callback_that_waits(case, first, second, scanned):
    """The adapter-state, scan-result or device-discovered callback (as `case` names) that, once,
    drops the link of `second` and waits for that to be reported, then makes an SDK call and waits
    for it to end; prints what it saw and the states of both peripherals. `first` and `second` are
    peripherals on the mock BlueZ, `scanned` a device there without RSSI; `second` is connected
    first. Each wait has a bound, so that a callback that cannot go on still ends and the process
    with it."""
    import threading
    import dbus
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])

    def update(path, interface, props):
        dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock").UpdateProperties(
            interface, props)

    def announce(path, interface, props):
        # A PropertiesChanged signal alone, for a property the object does not have yet.
        dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock").EmitSignal(
            "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
            [interface, dbus.Dictionary(props, signature="sv"), dbus.Array([], signature="s")])

    def device(address):
        return "/org/bluez/hci0/dev_" + address.replace(":", "_")

    # (the setter of the callback, what makes the listener call it, the call the callback makes)
    setter, trigger, call = {
        "adapter state": (ble.set_adapter_state_callback,
                          lambda: update("/org/bluez/hci0", "org.bluez.Adapter1", {"Powered": dbus.Boolean(True)}),
                          lambda: ble.start_scan()),
        "scan result": (ble.set_scan_result_callback,
                        lambda: announce(device(scanned), "org.bluez.Device1", {"ManufacturerData": dbus.Dictionary(
                            {dbus.UInt16(0x5A57): dbus.Array([dbus.Byte(9), dbus.Byte(1)], signature="y")},
                            signature="qv")}),
                        lambda: ble.stop_scan()),
        "device discovered": (ble.set_device_discovered_callback,
                              lambda: announce(device(scanned), "org.bluez.Device1", {"RSSI": dbus.Int16(-40)}),
                              lambda: ble.connect(first)),
    }[case]
    states = {first: [], second: []}
    changed = threading.Condition()
    armed = threading.Event()
    seen = []
    loops = []

    def wait_for(condition, bound=15):
        with changed:
            return changed.wait_for(condition, bound)

    def connection_state(id_, state):
        with changed:
            states[id_].append(state)
            changed.notify_all()

    def callback(*_):
        if not armed.is_set():
            return
        armed.clear()
        update(device(second), "org.bluez.Device1", {"Connected": dbus.Boolean(False)})
        seen.append(("second reported", wait_for(lambda: 3 in states[second])))

        async def make_call():
            await call()
        try:
            asyncio.run_coroutine_threadsafe(make_call(), loops[0]).result(15)
            seen.append(("call ended", True))
        except Exception as e:
            seen.append(("call ended", type(e).__name__))
        # The process waits longer than the callback does, so that it reports what it saw.
        with changed:
            changed.notify_all()

    async def main():
        loops.append(asyncio.get_running_loop())
        ble.set_connection_state_callback(connection_state)
        setter(callback)
        await ble.init_adapter()
        await ble.connect(second)
        await ble.start_scan()
        armed.set()
        trigger()
        await asyncio.to_thread(wait_for, lambda: len(seen) == 2, 45)
    asyncio.run(main())
    print(seen)
    print(states[first], states[second])


def held_device(address):
    """What the scenarios around a Connect the mock BlueZ holds share: the system bus, the device's
    path and mock interface, the states reported (collected from now on), a wait for a condition
    bounded well inside BlueZ's minute for a Connect, and that bound in seconds."""
    import dbus
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
    mock = dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")
    states = []
    ble.set_connection_state_callback(lambda id_, state: states.append(state))
    bound = 20

    async def until(condition, what):
        for _ in range(bound * 100):
            if condition():
                return
            await asyncio.sleep(0.01)
        raise AssertionError(f"no {what} within {bound} s; states {states}")
    return bus, path, mock, states, until, bound


def connect_again_after_a_cancelled_connect(give_up, then, address):
    """Connects to `address`, whose Connect the mock BlueZ holds (see Bluez.hold_connect), gives
    the call up as `give_up` says once BlueZ has it, and connects again at once. Once BlueZ has
    the second Connect too, the peripheral comes in reach (`then` "in reach") or the second call
    is given up as well ("out of reach"); prints how each call ended, then the states.
    The process then exits, with BlueZ's Connect calls still held when out of reach. Every wait has
    a bound well inside BlueZ's minute for a Connect: a call that waited for that limit fails it."""
    import dbus
    bus, path, mock, states, until, bound = held_device(address)

    def connects():
        return len(mock.GetMethodCalls("Connect"))

    async def given_up(call):
        if give_up == "wait_for":
            try:
                await asyncio.wait_for(call, 0.2)
            except asyncio.TimeoutError:
                return "timed out"
        else:
            call.cancel()
            try:
                await call
            except asyncio.CancelledError:
                return "cancelled"
        return "ended"

    async def main():
        await ble.init_adapter()
        first = ble.connect(address)
        # Connecting is heard before the call is given up: what a given-up call still had on its way
        # to the callback is dropped.
        await until(lambda: connects() == 1 and states, "Connect held by BlueZ, and Connecting")
        print("first:", await given_up(first))
        second = ble.connect(address)
        await until(lambda: connects() == 2, "second Connect")
        if then == "in reach":
            dbus.Interface(bus.get_object("org.bluez", path), "org.vexa.Test").ReleaseConnect()
            print("second:", await asyncio.wait_for(second, bound))
            await until(lambda: len(states) >= 4, "fourth state")
        else:
            print("second:", await given_up(second))
            await until(lambda: len(states) >= 4, "fourth state")
        print("states:", states)
    asyncio.run(main())


def exit_while_a_late_link_is_taken_down(address):
    """Connects to `address`, whose Connect and Disconnect the mock BlueZ holds, cancels the call
    once BlueZ has it, and returns as soon as the give-up has asked BlueZ to take the link down
    (which ends the pending Connect): the process then exits with that Disconnect unanswered."""
    bus, path, mock, states, until, bound = held_device(address)

    async def main():
        await ble.init_adapter()
        call = ble.connect(address)
        await until(lambda: len(mock.GetMethodCalls("Connect")) == 1, "Connect held by BlueZ")
        call.cancel()
        try:
            await call
        except asyncio.CancelledError:
            print("first: cancelled")
        await until(lambda: len(mock.GetMethodCalls("Disconnect")) == 1, "Disconnect of the link left behind")
        print("Disconnect asked")
    asyncio.run(main())


def handler_that_disconnects_on_the_connect_record(address):
    """A logging handler that, on the SDK's own record of a connect of `address` beginning, made
    while that connect holds the peripheral's line, disconnects it and waits for that; prints how
    its wait ended and the peripheral's states. The wait has a bound, so that a handler that cannot
    go on still ends and the process with it."""
    import threading
    states, ended = [], []
    changed = threading.Condition()
    loops = []

    def wait_for(condition):
        with changed:
            return changed.wait_for(condition, 15)

    def connection_state(id_, state):
        with changed:
            states.append(state)
            changed.notify_all()

    class Disconnecting(logging.Handler):
        # No filter: every record takes this handler's lock, the disconnect's own records too,
        # while the handler waits for that disconnect.
        def emit(self, record):
            if ended or record.getMessage() != f"connect_ble, peripheral_id: PeripheralId({address})":
                return

            async def disconnect():
                return await ble.disconnect(address)
            try:
                outcome = asyncio.run_coroutine_threadsafe(disconnect(), loops[0]).result(8)
            except Exception as e:
                outcome = type(e).__name__
            with changed:
                ended.append(outcome)
                changed.notify_all()

    lib = logging.getLogger("vexa_device_sdk.ble.lib")
    lib.setLevel(logging.INFO)
    lib.addHandler(Disconnecting())

    async def main():
        loops.append(asyncio.get_running_loop())
        ble.set_connection_state_callback(connection_state)
        await ble.init_adapter()
        await ble.connect(address)
        await asyncio.to_thread(wait_for, lambda: ended and states[-1:] == [3])
    asyncio.run(main())
    print(ended, states)


def lines_kept_for_a_silent_listener(then, address):
    """Connects to `address`, whose link drops as the connect reads the device while the adapter
    goes away (the mock's read does both), so the connect tells Disconnected itself and the
    peripheral's lines are kept for a listener report that never comes. Then, while they are kept:
    "exit" prints the time and lets the interpreter exit; "again" brings the adapter back and
    connects and disconnects the peripheral; "fork" first forks a child that tries to connect it,
    then does as "again"; "callback" does as "again" from the connection-state callback as it hears
    that Disconnected, and waits for it there. Prints the states, and whether the calls made while
    the lines were kept ended well within the time they are kept (ten seconds)."""
    import time
    import dbus
    bus, path, mock, states, until, bound = held_device(address)
    ble.set_device_info_callback(lambda *args: None)
    loops, served = [], []

    async def again():
        dbus.Interface(bus.get_object("org.bluez", "/"), "org.bluez.Mock").AddAdapter("hci0", "vexa test")
        await asyncio.wait_for(ble.init_adapter(), bound)
        await asyncio.wait_for(ble.connect(address), bound)
        await asyncio.wait_for(ble.disconnect(address), bound)

    def calling_again(id_, state):
        states.append(state)
        if len(states) == 2:
            began = time.monotonic()
            asyncio.run_coroutine_threadsafe(again(), loops[0]).result(bound)
            served.append(time.monotonic() - began)

    if then == "callback":
        ble.set_connection_state_callback(calling_again)

    if then.startswith("cancel"):
        cancel_given_up(then, address, bus, states, until, bound, again)
        return

    async def main():
        loops.append(asyncio.get_running_loop())
        await ble.init_adapter()
        await asyncio.wait_for(ble.connect(address), bound)
        await until(lambda: len(states) >= 2, "the connect's own Disconnected")
        found_down = time.monotonic()
        if then == "callback":
            await until(lambda: len(states) >= 6 and served, "the states of the callback's calls")
            print("states:", states)
            print("served while kept:", served[0] < 5)
            return
        if then == "exit":
            print("states:", states)
            print("exiting at", time.monotonic(), flush=True)
            return
        if then == "fork":
            pid = os.fork()
            if pid == 0:
                try:
                    ble.connect(address)
                    outcome = "no refusal"
                except RuntimeError as e:
                    outcome = "RuntimeError" if "forked" in str(e) else repr(e)
                os.write(1, f"child: {outcome}\n".encode())
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child exit status:", status, flush=True)
        await again()
        took = time.monotonic() - found_down
        await until(lambda: len(states) >= 6, "the states of the calls made since")
        print("states:", states)
        print("served while kept:", took < 5)
    asyncio.run(main())


def cancel_given_up(moment, address, bus, states, until, bound, again):
    """The connect of lines_kept_for_a_silent_listener given up by cancel() once it has found its
    link down, its operation ended and its result not yet taken by the loop (the loop's thread
    waits meanwhile): while its Disconnected waits behind the callback's Connecting
    ("cancel-waiting"), or once the callback has heard that Disconnected ("cancel-heard"). Then
    the adapter comes back, and the peripheral is connected and disconnected; prints what cancel()
    returned, and the states."""
    import threading
    found_down, given_up, heard = threading.Event(), threading.Event(), threading.Event()
    holding = threading.Event()

    def state_seen(id_, state):
        states.append(state)
        if len(states) == 1 and moment == "cancel-waiting":
            holding.set()
            given_up.wait(bound)
        if len(states) == 2:
            heard.set()
    ble.set_connection_state_callback(state_seen)

    # The connect's own Disconnected queued behind the Connecting the callable holds: the record of
    # the state queued, written as it is queued. The connect's record of finding its link down comes
    # before that, and a loaded machine may hold the connect between the two past the cancel().
    class FoundDown(logging.Handler):
        def emit(self, record):
            if record.getMessage() == f"run_connection_state_callback: {address}, Disconnected":
                found_down.set()
    core = logging.getLogger("vexa_device_sdk.ble.core")
    core.setLevel(logging.DEBUG)
    core.addHandler(FoundDown())
    core.propagate = False

    async def main():
        await ble.init_adapter()
        call = ble.connect(address)
        # Held on the loop's own thread: the call's result waits for the loop. Given up while its
        # Disconnected waits: once the callable holds the Connecting (a loaded machine may deliver
        # it after the Disconnected is queued, and a give-up before it drops it too) and the
        # Disconnected is queued behind it.
        waits = [heard] if moment == "cancel-heard" else [holding, found_down]
        if not all(event.wait(bound) for event in waits):
            sys.exit(f"the connect did not find its link down; states {states}")
        print("cancel():", call.cancel())
        given_up.set()
        try:
            await call
        except asyncio.CancelledError:
            pass
        await until(lambda: len(states) >= 2, "the state the give-up leaves")
        await again()
        await until(lambda: len(states) >= 6 and states[-1] == 3, "the states of the calls made since")
        print("states:", states)
    asyncio.run(main())


def fork_then_end(how):
    """Scans, then forks a child that lives on (as a pool worker does) until it is killed, with none
    of this process's output; prints the child's pid, waits for a line on stdin and ends `how`:
    "return" through the interpreter's exit, "_exit" through os._exit."""
    async def scan():
        ble.set_adapter_state_callback(lambda *args: None)
        await ble.init_adapter()
        await ble.start_scan(None)
    asyncio.run(scan())
    pid = os.fork()
    if pid == 0:
        quiet = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(quiet, fd)
        signal.alarm(120)  # a test that never kills it does not leave it behind for good
        while True:
            signal.pause()
    print(pid, flush=True)
    sys.stdin.readline()
    if how == "_exit":
        os._exit(0)


SCENARIOS = {f.__name__: f for f in (init_without_a_bus, state_update_without_a_callback,
                                     connect_without_an_adapter, scan_without_an_adapter, init_beside_scans,
                                     callback_that_waits, listener_callback_that_waits,
                                     connect_again_after_a_cancelled_connect, exit_while_a_late_link_is_taken_down,
                                     handler_that_disconnects_on_the_connect_record, fork_then_end,
                                     lines_kept_for_a_silent_listener)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:])
