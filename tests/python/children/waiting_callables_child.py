"""Every kind of user code the SDK calls, all busy at once on more lines than there are workers:
run as `python -m children.waiting_callables_child <mode> <expected>` with VEXA_WORKER_THREADS
set, on the private system bus of the test run, where it starts a mock BlueZ of its own; <expected>
is a JSON object of how many calls each callable is to get.

Each callable (every callback setter of the reference page, and a logging handler on a record of a
dispatch task) acts on its first call per source (a peripheral, a parser, the listener): mode "wait"
calls the SDK and waits for it from its own thread; mode "block" sleeps 5 s (the records behind a
handler that blocks wait about a second for the line to go on without it, and the calls that
the set-up awaits with them). Prints one JSON line:
{"outcomes": {setter: [...]}, "peak": the most callables inside their action at once,
 "own_call": what the program's own SDK call met}."""
import asyncio
import concurrent.futures
import json
import logging
import os
import sys
import threading
import time

from support.ble_support import Bluez
from support.kit_frames import dongle_app, load_pb2
from support.reference_page import functions_and_classes
import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik

MODE = sys.argv[1]
# The calls to wait for before the child tells what it saw: a callable that has not been called
# yet may be waiting its turn on a line behind one that blocks.
EXPECTED = json.loads(sys.argv[2])
WORKERS = int(os.environ["VEXA_WORKER_THREADS"])
PERIPHERALS = [f"AA:BB:CC:DD:EE:{i:02X}" for i in range(1, 4)]
PARSERS = [f"dev{i}" for i in range(3)]
# A port that does not exist: opening it takes a worker, and fails at once.
NO_PORT = "/dev/vexa-no-such-port"
WAIT = 20
BLOCK = 5.0
HANDLER = "logging handler"

lock = threading.Lock()
acted = set()
outcomes = {}
inside = set()  # the callables inside their action right now
peak = 0
started = threading.Condition(lock)
loop = None


async def open_no_port():
    try:
        await orvik.modbus_open(NO_PORT, orvik.Baudrate.Baud115200, 1)
    except RuntimeError:
        pass


def act(kind, source):
    global peak
    with lock:
        if (kind, source) in acted:
            return
        acted.add((kind, source))
        inside.add((kind, source))
        peak = max(peak, len(inside))
        started.notify_all()
    outcome = "blocked"
    try:
        if MODE == "block":
            time.sleep(BLOCK)
        else:
            try:
                asyncio.run_coroutine_threadsafe(open_no_port(), loop).result(WAIT)
                outcome = "ended"
            except concurrent.futures.TimeoutError:
                outcome = "timed out"
            except Exception as e:
                outcome = f"{type(e).__name__}: {e}"
    finally:
        with lock:
            inside.discard((kind, source))
            outcomes.setdefault(kind, []).append(outcome)


def callable_for(name):
    # Per-source sources: a peripheral's line, a parser's line; the listener's kinds have one source.
    def on_call(*args):
        source = args[0] if name in ("set_connection_state_callback", "set_msg_resp_callback") else None
        act(name, source)
    return on_call


class WaitingHandler(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Received message"):
            act(HANDLER, None)


def setters():
    return [(module, name) for module, name, kind in functions_and_classes()
            if kind == "function" and name.startswith("set_") and name.endswith("_callback")]


async def main():
    global loop
    loop = asyncio.get_running_loop()
    bluez = Bluez(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    try:
        bluez.add_adapter()
        chars = [bluez.add_peripheral(a, device_info={"manufacturer": b"M"}) for a in PERIPHERALS]
        for module, name in setters():
            getattr(ble if module.endswith(".ble") else sdk, name)(callable_for(name))
        logging.getLogger("vexa_device_sdk.tutel.data").addHandler(WaitingHandler())
        logging.getLogger("vexa_device_sdk.tutel.data").setLevel(logging.INFO)

        await ble.init_adapter()
        await ble.start_scan()
        bluez.add_device("00:00:00:00:00:01", name="Band", rssi=-60, manufacturer={0x5A57: [1, 1]})
        pb2 = load_pb2()[0]
        parsers = [sdk.MessageParser(d, sdk.MsgType.Tutel) for d in PARSERS]
        for p in parsers:
            await p.start_message_stream()
            p.receive_data(dongle_app(pb2, 1))
        await asyncio.gather(*(ble.connect(a) for a in PERIPHERALS))
        bluez.notify(chars[0]["rx"], [1])
        bluez.notify(chars[0]["battery"], [2])

        own_call = "not made"
        if MODE == "block":
            # More callables inside their block than there are workers, then the program's own
            # call, which needs a worker: it must end while every one of them still blocks.
            with lock:
                enough = started.wait_for(lambda: len(inside) > WORKERS, timeout=WAIT)
                held = set(inside)
            if enough:
                await open_no_port()
                with lock:
                    own_call = "ended while they blocked" if held <= inside else "ended after a block ended"
            else:
                own_call = f"never more than {peak} blocked at once"
        # Every callable has been called as often as expected and has ended its action. A line's
        # later calls (a peripheral's notifications after its state) come only once its earlier
        # ones end, so no callable being inside says nothing of those still to come.
        def all_ended():
            return (not inside and sum(map(len, outcomes.values())) == len(acted)
                    and all(len(outcomes.get(k, [])) >= n for k, n in EXPECTED.items()))
        deadline = time.monotonic() + WAIT + 3 * BLOCK + 10
        while time.monotonic() < deadline:
            with lock:
                if all_ended():
                    break
            await asyncio.sleep(0.05)
        await ble.stop_scan()
        with lock:
            print(json.dumps({"outcomes": outcomes, "peak": peak, "own_call": own_call}), flush=True)
    finally:
        bluez.stop()


asyncio.run(main())
