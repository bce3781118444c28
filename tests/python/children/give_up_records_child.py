"""What the BLE calls log when their caller gives them up, run apart against the mock BlueZ of the
test: `python -m children.give_up_records_child <scenario> <case>...`. Each case prints one line,
"<case>: ok" or what went wrong. A case waits for a call made after the give-up, which is served
after the give-up's undo and whose result comes after its records, so every record of the give-up
has reached logging when the case judges them.

- `calls <call> <moment>...`: the give-up cases of children.ble_give_up_child, one per moment.
- `pending <n>`: `asyncio.wait_for(ble.connect(address), ...)` on peripherals whose connect stays
  pending at BlueZ, as one out of reach keeps it, given up once the Connect is pending there.
- `random <n>`: connects given up at random moments of their run, the seed printed first.

In each, no record at WARNING or above is made, and the states' records
("run_connection_state_callback: <address>, Disconnected") are as many as the Disconnected the
callable heard."""
import asyncio
import logging
import random
import sys

from support.log_support import keep

# Every record of the module, DEBUG included: the loggers read their level at their first record.
records = keep("vexa_device_sdk", level=logging.DEBUG)

from children.ble_give_up_child import (ADDRESSES, BOUND, CALLS, DISCONNECTED, DISCONNECTING,  # noqa: E402
                                        Case, Heard, Mock, advertise, device_path, until)
from support.ble_support import Bluez  # noqa: E402
from vexa_device_sdk import ble  # noqa: E402

STATE_RECORD = "run_connection_state_callback: {address}, Disconnected"
# Without a callable, each adapter state logs an ERROR that no give-up has to do with.
ble.set_adapter_state_callback(lambda state: None)


def loud_since(start):
    """The records at WARNING and above made since `start` (an index into the records)."""
    return [(n, lvl, m) for n, lvl, m in records.list()[start:] if lvl >= logging.WARNING]


def judged(start, heard, heard_from, addresses):
    """What is wrong with the records since `start`, or "ok"."""
    loud = loud_since(start)
    if loud:
        return f"records at WARNING and above: {loud}"
    for address in addresses:
        told = sum(m == STATE_RECORD.format(address=address) for _, _, m in records.list()[start:])
        disconnected = heard.states(address, heard_from).count(DISCONNECTED)
        if told != disconnected:
            return f"{told} records of Disconnected for {disconnected} heard: {heard.states(address, heard_from)}"
    return "ok"


async def settled_by_a_disconnect(heard, address, heard_from):
    """A disconnect made after the give-up: served after its undo, and its states the last heard."""
    assert await asyncio.wait_for(ble.disconnect(address), BOUND) == ()
    await until(lambda: heard.states(address, heard_from)[-2:] == [DISCONNECTING, DISCONNECTED],
                "the later disconnect's states")


def calls(name, *moments):
    mock = Mock()
    heard = Heard()
    case = Case(records)

    async def main():
        if name != "init_adapter":
            await asyncio.wait_for(ble.init_adapter(), BOUND)
        if name in ("start_scan", "stop_scan"):
            advertise(mock)
        for moment, address in zip(moments, ADDRESSES):
            start, heard_from = len(records.list()), heard.mark()
            try:
                outcome = await asyncio.wait_for(CALLS[name](mock, heard, case, moment, address), BOUND * 3)
                if outcome == "ok":
                    outcome = judged(start, heard, heard_from, [address] if name in ("connect", "disconnect") else [])
            except (AssertionError, asyncio.TimeoutError) as e:
                outcome = f"{type(e).__name__} {e}"
            print(f"{moment}: {outcome}", flush=True)
    asyncio.run(main())


async def give_up_connect(heard, address, when):
    """A connect given up as asyncio.wait_for gives it up, `await when()` seconds after it was
    made."""
    start, heard_from = len(records.list()), heard.mark()
    call = ble.connect(address)
    began = asyncio.get_running_loop().time()
    after = await when()
    try:
        await asyncio.wait_for(call, max(0.0, after - (asyncio.get_running_loop().time() - began)))
    except asyncio.TimeoutError:
        pass
    await settled_by_a_disconnect(heard, address, heard_from)
    return judged(start, heard, heard_from, [address])


def pending(count):
    mock = Mock()
    heard = Heard()

    async def main():
        await asyncio.wait_for(ble.init_adapter(), BOUND)
        for address in ADDRESSES[:int(count)]:
            device = device_path(address)
            # Its Connect stays pending until a Disconnect abandons it.
            mock.obj(device, "org.freedesktop.DBus.Mock").AddMethod("org.vexa.Test", "HoldConnect", "", "",
                                                                    Bluez.HOLD_CONNECT)
            mock.obj(device, "org.vexa.Test").HoldConnect()
            try:

                async def pending_at_bluez():
                    await until(lambda: mock.calls(device, "Connect") >= 1, "the Connect at BlueZ")
                    return 0.2  # or at once, if it took longer to get there
                outcome = await asyncio.wait_for(give_up_connect(heard, address, pending_at_bluez), BOUND * 3)
                if outcome == "ok" and mock.calls(device, "Connect") != 1:
                    outcome = "the connect was not pending at the give-up"
                given_up = ("vexa_device_sdk.ble.lib", logging.DEBUG, "Connect given up: Operation canceled")
                if outcome == "ok" and given_up not in records.list():
                    outcome = "no DEBUG record of the connect given up"
            except (AssertionError, asyncio.TimeoutError) as e:
                outcome = f"{type(e).__name__} {e}"
            print(f"{address}: {outcome}", flush=True)
    asyncio.run(main())


def random_moments(count):
    seed = random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    draw = random.Random(seed)
    heard = Heard()

    async def main():
        await asyncio.wait_for(ble.init_adapter(), BOUND)
        for i in range(int(count)):
            address = ADDRESSES[i % 8]  # the test's eight peripherals, in turn
            try:
                after = draw.uniform(0, 0.05)

                async def at_random():
                    return after
                outcome = await asyncio.wait_for(give_up_connect(heard, address, at_random), BOUND * 3)
            except (AssertionError, asyncio.TimeoutError) as e:
                outcome = f"{type(e).__name__} {e}"
            print(f"{i}: {outcome}", flush=True)
    asyncio.run(main())


SCENARIOS = {"calls": calls, "pending": pending, "random": random_moments}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:])
