"""The BLE calls given up, run apart so that a call that never ends cannot outlive its test:
`python -m children.ble_give_up_child <scenario> <case>...`. Every case uses a peripheral of its own
(ADDRESSES, in order), which the test has put on the mock BlueZ; each prints one line, "<case>: ok"
or what went wrong, and a case that hangs past its bound prints that it did."""
import asyncio
import os
import sys
import threading
import time

import dbus

from support.ble_support import Bluez
from support.log_support import Records, kept
from vexa_device_sdk import ble

HCI0 = "/org/bluez/hci0"
LIB = "vexa_device_sdk.ble.lib"
BOUND = 20.0
ADDRESSES = [f"AA:BB:CC:DD:EE:{i:02X}" for i in range(1, 40)]
ADVERTISER = "0A:1B:2C:3D:4E:5F"
CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = range(4)


def device_path(address):
    return f"{HCI0}/dev_" + address.replace(":", "_")


class Mock:
    """What a case asks of the mock BlueZ."""

    def __init__(self):
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])

    def obj(self, path, interface):
        return dbus.Interface(self.bus.get_object("org.bluez", path), interface)

    def connected(self, address):
        return bool(self.obj(device_path(address), "org.freedesktop.DBus.Properties").Get("org.bluez.Device1",
                                                                                          "Connected"))

    def discovering(self):
        return bool(self.obj(HCI0, "org.freedesktop.DBus.Properties").Get("org.bluez.Adapter1", "Discovering"))

    def calls(self, path, method):
        return len(self.obj(path, "org.freedesktop.DBus.Mock").GetMethodCalls(method))

    def hold_reads(self, characteristic):
        """From now on the characteristic's reads wait for release_reads."""
        mock = self.obj(characteristic, "org.freedesktop.DBus.Mock")
        mock.AddMethod("org.vexa.Test", "HoldReads", "", "", Bluez.HOLD_READS)
        mock.AddMethod("org.vexa.Test", "ReleaseReads", "", "", Bluez.RELEASE_READS)
        self.obj(characteristic, "org.vexa.Test").HoldReads()

    def release_reads(self, characteristic):
        """The reads held are answered, and later ones answer at once."""
        self.obj(characteristic, "org.freedesktop.DBus.Mock").AddMethod(
            "org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", "ay",
            "ret = self.props['org.bluez.GattCharacteristic1']['Value']")
        self.obj(characteristic, "org.vexa.Test").ReleaseReads()


class Heard:
    """Everything the callables hear, each kept with the peripheral (or None) it is about."""

    def __init__(self):
        self.changed = threading.Condition()
        self.items = []  # (kind, id, value)
        for kind in ("connection_state", "received_data", "battery_level", "device_info", "scan_result"):
            getattr(ble, f"set_{kind}_callback")(lambda *args, kind=kind: self.add(kind, *args))

    def add(self, kind, id_, value=None):
        with self.changed:
            self.items.append((kind, id_, value))
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.items)

    def since(self, start, kind=None, id_=None):
        with self.changed:
            return [(k, i, v) for k, i, v in self.items[start:]
                    if (kind is None or k == kind) and (id_ is None or i == id_)]

    def states(self, address, start=0):
        return [v for _, _, v in self.since(start, "connection_state", address)]


class Case:
    """One call given up at one moment: `moment` is "before it runs" (cancelled at once), "while it
    runs" (once `running()` holds), "after it finished" (once `finished()` holds) or "from another
    thread" (as "while it runs", by a thread of its own). The loop thread is held until the
    cancel(), so that the call's end, which the loop settles, cannot come before it."""

    def __init__(self, records):
        self.records = records

    def record_seen(self, text):
        return lambda: any(m == text for _, _, m in self.records.list())

    def hold_until(self, condition, what):
        """Blocks the thread (the loop's, in a case that holds it) until `condition()` holds, looking
        again at each record and every few milliseconds."""
        deadline = time.monotonic() + BOUND
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {BOUND} s")
            with self.records.changed:
                self.records.changed.wait(0.005)

    async def give_up(self, call, moment, running, finished):
        """Gives `call` up at `moment`; returns what cancel() returned."""
        if moment == "before it runs":
            return call.cancel()
        if moment == "while it runs":
            self.hold_until(running, "call running")
            return call.cancel()
        if moment == "after it finished":
            self.hold_until(finished, "end of the call")
            return call.cancel()
        got = []

        def from_another_thread():
            try:
                self.hold_until(running, "call running")
            except AssertionError as e:
                got.append(str(e))
                return
            got.append(call.cancel())
        thread = threading.Thread(target=from_another_thread)
        thread.start()
        # The loop thread waits for it: the call's end cannot be settled before that cancel().
        thread.join()
        return got[0]


async def until(condition, what):
    deadline = asyncio.get_running_loop().time() + BOUND
    while not condition():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"no {what} within {BOUND} s")
        await asyncio.sleep(0.005)


async def over(call):
    """Waits for a given-up call's future to end; it must end cancelled."""
    try:
        await asyncio.wait_for(asyncio.shield(call), BOUND)
    except asyncio.CancelledError:
        return
    raise AssertionError("a given-up call ended otherwise than cancelled")


async def connect_case(mock, heard, case, moment, address):
    """A connect given up: afterwards the callables hear at most the link going down, the link is
    down, and a connect made then brings it up at once."""
    device = device_path(address)
    manufacturer = device + "/service0020/char0021"
    # Held in its first read of the device, its link up, for as long as the give-up needs.
    held = moment in ("while it runs", "from another thread")
    if held:
        mock.hold_reads(manufacturer)
    call = ble.connect(address)
    cancelled = await case.give_up(call, moment, lambda: mock.calls(manufacturer, "ReadValue") >= 1,
                                   case.record_seen(f"Successfully connected to peripheral: \"{address}\""))
    start = heard.mark()
    if held:
        mock.release_reads(manufacturer)
    if cancelled is not True:
        return f"cancel() returned {cancelled}"
    await over(call)
    connects = mock.calls(device, "Connect")
    again = await asyncio.wait_for(ble.connect(address), BOUND)
    await until(lambda: CONNECTED in heard.states(address, start), "the second connect's Connected")
    after = heard.states(address, start)
    if after not in ([CONNECTING, CONNECTED], [DISCONNECTED, CONNECTING, CONNECTED]):
        return f"states after cancel(): {after}"
    infos = heard.since(start, "device_info", address)
    if len(infos) != 1:
        return f"device information after cancel(): {len(infos)} times"
    if again != () or not mock.connected(address):
        return f"the next connect: {again}, link up {mock.connected(address)}"
    # A link that the given-up connect brought up went down before the next one came up.
    if connects == 1 and mock.calls(device, "Connect") != 2:
        return "the given-up connect's link was kept for the next connect"
    return "ok"


async def disconnect_case(mock, heard, case, moment, address):
    """A disconnect given up on a link that is up: afterwards the callables hear at most the state
    the link is left in, and a disconnect made then ends with the link down."""
    await asyncio.wait_for(ble.connect(address), BOUND)
    await until(lambda: heard.states(address) == [CONNECTING, CONNECTED], "the link up")
    pid = f"PeripheralId({address})"
    call = ble.disconnect(address)
    cancelled = await case.give_up(call, moment, case.record_seen(f"disconnect_ble, peripheral_id: {pid}"),
                                   case.record_seen(f"Successfully disconnected from peripheral: {pid}"))
    start = heard.mark()
    if cancelled is not True:
        return f"cancel() returned {cancelled}"
    await over(call)
    again = await asyncio.wait_for(ble.disconnect(address), BOUND)
    await until(lambda: heard.states(address, start)[-2:] == [DISCONNECTING, DISCONNECTED],
                "the second disconnect's states")
    after = heard.states(address, start)
    if after not in ([DISCONNECTING, DISCONNECTED], [DISCONNECTED, DISCONNECTING, DISCONNECTED],
                     [CONNECTED, DISCONNECTING, DISCONNECTED]):
        return f"states after cancel(): {after}"
    if again != () or mock.connected(address):
        return f"the next disconnect: {again}, link up {mock.connected(address)}"
    return "ok"


async def a_next_scan_is_heard(mock, heard):
    """A start made after the give-up scans and is heard, and the stop after it is served; what
    went wrong, or None."""
    again = await asyncio.wait_for(ble.start_scan(), BOUND)
    if again != () or not mock.discovering():
        return f"the next start: {again}, discovering {mock.discovering()}"
    resumed = heard.mark()
    await until(lambda: heard.since(resumed, "scan_result"), "a result of the next scan")
    await asyncio.wait_for(ble.stop_scan(), BOUND)
    return None


async def start_scan_case(mock, heard, case, moment, address):
    """A scan start given up while a peripheral advertises: the scan it began stops, no result is
    heard after cancel(), and a start made then scans again."""
    call = ble.start_scan()
    cancelled = await case.give_up(call, moment, case.record_seen("start_scan_with_uuids: []"), mock.discovering)
    start = heard.mark()
    if cancelled is not True:
        return f"cancel() returned {cancelled}"
    await over(call)
    try:
        await until(lambda: not mock.discovering(), "the adapter to stop discovering")
    except AssertionError as e:
        return str(e)
    results = heard.since(start, "scan_result")
    if results:
        return f"scan results after cancel(): {len(results)}"
    failed = await a_next_scan_is_heard(mock, heard)
    if failed:
        return failed
    return "ok"


async def stop_scan_case(mock, heard, case, moment, address):
    """A stop given up: whatever it did, the flag and the adapter agree, so a start made then
    scans and a stop made then stops."""
    await asyncio.wait_for(ble.start_scan(), BOUND)
    call = ble.stop_scan()
    cancelled = await case.give_up(call, moment, case.record_seen("stop_scan"), lambda: not mock.discovering())
    if cancelled is not True:
        return f"cancel() returned {cancelled}"
    await over(call)
    failed = await a_next_scan_is_heard(mock, heard)
    if failed:
        return failed
    if mock.discovering():
        return "the next stop left the adapter discovering"
    return "ok"


async def init_adapter_case(mock, heard, case, moment, address):
    """An adapter set-up given up: a set-up made then ends at once, and the module works on it."""
    call = ble.init_adapter()
    cancelled = await case.give_up(call, moment, case.record_seen(f"Using adapter: hci0 (00:01:02:03:04:05)"),
                                   case.record_seen("Central adapter initialized."))
    if cancelled is not True:
        return f"cancel() returned {cancelled}"
    await over(call)
    again = await asyncio.wait_for(ble.init_adapter(), BOUND)
    scanned = await asyncio.wait_for(ble.start_scan(), BOUND)
    if again != () or scanned != () or not mock.discovering():
        return f"the next set-up: {again}, a start then {scanned}, discovering {mock.discovering()}"
    await asyncio.wait_for(ble.stop_scan(), BOUND)
    return "ok"


CALLS = {
    "connect": connect_case,
    "disconnect": disconnect_case,
    "start_scan": start_scan_case,
    "stop_scan": stop_scan_case,
    "init_adapter": init_adapter_case,
}


def advertise(mock):
    """The advertiser sends its manufacturer data every few milliseconds from the mock itself."""
    code = ("from gi.repository import GLib\n"
            "def tick(obj=self, count=[0]):\n"
            "    count[0] = (count[0] + 1) % 256\n"
            "    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
            "['org.bluez.Device1', {'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x1234): "
            "dbus.Array([dbus.Byte(count[0])], signature='y', variant_level=1)}, signature='qv', "
            "variant_level=1)}, []])\n"
            "    return True\n"
            "GLib.timeout_add(5, tick)\n")
    path = device_path(ADVERTISER)
    mock.obj(path, "org.freedesktop.DBus.Mock").AddMethod("org.vexa.Test", "Advertise", "", "", code)
    mock.obj(path, "org.vexa.Test").Advertise()


def calls(name, *moments):
    mock = Mock()
    records = Records(loggers=[LIB])
    with kept("vexa_device_sdk", records=records):
        heard = Heard()
        case = Case(records)

        async def main():
            if name != "init_adapter":
                await asyncio.wait_for(ble.init_adapter(), BOUND)
            if name in ("start_scan", "stop_scan"):
                advertise(mock)
            for moment, address in zip(moments, ADDRESSES):
                try:
                    outcome = await asyncio.wait_for(CALLS[name](mock, heard, case, moment, address), BOUND * 3)
                except (AssertionError, asyncio.TimeoutError) as e:
                    outcome = f"{type(e).__name__} {e}"
                print(f"{moment}: {outcome}", flush=True)
        asyncio.run(main())


async def pair_case(mock, heard, records, pair, which, when, address):
    """Two calls for one peripheral made back to back, `which` of them given up `when`: once both
    have ended, the last state the callable heard is the link's, and no Connecting or Disconnecting
    is left without the state that follows it."""
    names = pair.split("/")
    pid = f"PeripheralId({address})"
    if names[0] == "disconnect":
        await asyncio.wait_for(ble.connect(address), BOUND)
        await until(lambda: heard.states(address)[-1:] == [CONNECTED], "the link up")

    def begun(name):
        return sum(m == f"{name}_ble, peripheral_id: {pid}" for _, _, m in records.list())
    # The given-up call has begun once its record is one more than the calls of its name before it.
    given_up = 0 if which == "first" else 1
    name = names[given_up]
    target = begun(name) + names[:given_up + 1].count(name)
    calls = [getattr(ble, n)(address) for n in names]
    if when == "once it has begun":
        Case(records).hold_until(lambda: begun(name) >= target, "given-up call begun")
    if calls[given_up].cancel() is not True:
        return "cancel() returned False"
    outcomes = []
    for call in calls:
        try:
            outcomes.append(await asyncio.wait_for(asyncio.shield(call), BOUND))
        except asyncio.CancelledError:
            outcomes.append("cancelled")
    expected = [(), ()]
    expected[given_up] = "cancelled"
    if outcomes != expected:
        return f"the calls ended {outcomes}"

    def settled():
        states = heard.states(address)
        return states and states[-1] == (CONNECTED if mock.connected(address) else DISCONNECTED)
    try:
        await until(settled, "the last state to be the link's")
    except AssertionError:
        return f"states {heard.states(address)}, link up {mock.connected(address)}"
    return "ok"


def pairs(pair, *rows):
    """Each row "<which>:<when>"; prints "<row>: ok" or what went wrong."""
    mock = Mock()
    records = Records(loggers=[LIB])
    with kept("vexa_device_sdk", records=records):
        heard = Heard()

        async def main():
            await asyncio.wait_for(ble.init_adapter(), BOUND)
            for row, address in zip(rows, ADDRESSES):
                which, when = row.split(":")
                try:
                    outcome = await asyncio.wait_for(pair_case(mock, heard, records, pair, which, when, address),
                                                     BOUND * 3)
                except (AssertionError, asyncio.TimeoutError) as e:
                    outcome = f"{type(e).__name__} {e}"
                print(f"{row}: {outcome}", flush=True)
        asyncio.run(main())


def collected(*addresses):
    """A connect given up by Python code that runs while the SDK builds the arguments of one of the
    call's states for the callable: a collection starts there and its hook calls cancel(), as a
    finalizer run by a collection may. The state whose arguments were being built must not reach
    the callable, nor any later one of the call, nor its device information. A try (one address)
    meets that moment once a collection starts on a delivery thread with no Python frame beneath
    it; a try in which none did (the call ended first) disconnects and goes on to the next address,
    until the moment has been met 3 times. Prints "met <n>: ok" per meeting or what went wrong, and
    "tries <n>" last."""
    import gc

    mock = Mock()
    heard = Heard()
    delivering = set()  # the threads that have delivered a connection state

    # Callables of fixed parameters: a call of one allocates nothing before its frame runs, so a
    # collection with no frame beneath it cannot be one that their call started.
    def on_state(id_, state):
        delivering.add(threading.get_ident())
        heard.add("connection_state", id_, state)

    def on_info(id_, info):
        heard.add("device_info", id_, info)
    ble.set_connection_state_callback(on_state)
    ble.set_device_info_callback(on_info)
    now = {}  # the try under way: "call", and once given up "after" (heard.mark()) and "cancelled"
    primed = []  # objects that keep the collector's count of new objects above its threshold

    def in_a_collection(phase, info):
        if "call" not in now or "cancelled" in now:
            return
        if phase == "stop":
            # While the try is armed, the next new object the collector counts starts a collection:
            # the count, just set to zero, starts well above the threshold of 1. The SDK's
            # arguments are pairs, and the interpreter hands out a freed pair (up to 2000 kept)
            # without counting it: these take every one, so that the SDK's next pair is counted,
            # unless a pair was freed meanwhile.
            primed.extend((i, i) for i in range(2100))
            return
        # Only a collection with no Python frame beneath it on a thread that delivers the callables'
        # states: between taking the lock and calling the callable, where the SDK allocates the
        # arguments. One inside the callable has frames; the records' thread, which also calls
        # Python from no frame, delivers no state.
        if threading.get_ident() not in delivering or sys._getframe().f_back is not None:
            return
        now["cancelled"] = now["call"].cancel()
        now["after"] = heard.mark()
        now["loop"].call_soon_threadsafe(lambda: None)  # the loop hears of the cancel() at once

    async def link_down(address):
        # Once its Disconnected is heard, no delivery of the try is left to meet the next one's.
        await asyncio.wait_for(ble.disconnect(address), BOUND)
        await until(lambda: heard.states(address)[-1:] == [DISCONNECTED], "the link down")

    async def main():
        await asyncio.wait_for(ble.init_adapter(), BOUND)
        # A first link up and down, for the threads that deliver states.
        await asyncio.wait_for(ble.connect(addresses[0]), BOUND)
        await link_down(addresses[0])
        gc.callbacks.append(in_a_collection)
        threshold = gc.get_threshold()
        met = tries = 0
        for address in addresses[1:]:
            if met == 3:
                break
            tries += 1
            now.clear()
            now["loop"] = asyncio.get_running_loop()
            gc.set_threshold(1)
            start = heard.mark()
            now["call"] = call = ble.connect(address)
            # The loop thread waits, off the loop, for the call's last delivery or its give-up: a
            # running loop frees pairs of its own (its selector's events) and would hand them to the
            # SDK's arguments.
            with heard.changed:
                heard.changed.wait_for(lambda: "cancelled" in now or heard.since(start, "device_info", address)
                                       and CONNECTED in heard.states(address, start), BOUND)
            try:
                await asyncio.wait_for(asyncio.shield(call), BOUND)
            except asyncio.CancelledError:
                pass
            now.pop("call", None)
            gc.set_threshold(*threshold)
            primed.clear()
            if "cancelled" not in now:
                await link_down(address)
                continue
            met += 1
            if now["cancelled"] is not True:
                print(f"met {met}: cancel() returned {now['cancelled']}", flush=True)
                continue
            # The give-up's undo is booked in the peripheral's line: a connect made then is served
            # after it, and its Connected comes after whatever the given-up call left.
            await asyncio.wait_for(ble.connect(address), BOUND)
            await until(lambda: CONNECTED in heard.states(address, now["after"]), "the next connect's Connected")
            after = heard.states(address, now["after"])
            infos = len(heard.since(now["after"], "device_info", address))
            if after not in ([CONNECTING, CONNECTED], [DISCONNECTED, CONNECTING, CONNECTED]):
                print(f"met {met}: states after cancel(): {after}", flush=True)
            elif infos != 1:
                print(f"met {met}: device information after cancel(): {infos} times", flush=True)
            else:
                print(f"met {met}: ok", flush=True)
            await link_down(address)
        print(f"tries {tries}", flush=True)
    asyncio.run(main())


SCENARIOS = {"calls": calls, "pairs": pairs, "collected": collected}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:])
