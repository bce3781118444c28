"""The process of one BLE test that needs an interpreter in which the module's Bluetooth state is
untouched (no adapter initialised, no callback set), run as `python -m children.ble_child <scenario>
[argument]`; the scenario is one of SCENARIOS."""
import asyncio
import logging
import os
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


def state_update_without_a_callback(path):
    """The adapter at `path` (on the mock BlueZ) powered off; prints the records of its state."""
    import dbus
    records = keep("vexa_device_sdk")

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


SCENARIOS = {f.__name__: f for f in (init_without_a_bus, state_update_without_a_callback,
                                     connect_without_an_adapter, scan_without_an_adapter, init_beside_scans)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](*sys.argv[2:])
