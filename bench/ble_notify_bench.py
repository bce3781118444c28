"""BLE notifications per second through the SDK's data callback, beside a plain python3-dbus
client subscribed to the same signals, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/ble_notify_bench.py [--count N] [--rounds R]

A private system bus with the mock BlueZ (tests/python/support/ble_support.py) holds one connectable
peripheral; the SDK connects to it and counts what reaches `ble.set_received_data_callback`. A
second process, python3-dbus on a GLib main loop, subscribes to PropertiesChanged of the same
data characteristic. Four sender processes together send N PropertiesChanged signals of Value
(20 bytes, the first four a sequence number) as fast as libdbus lets them, so both receivers see
the same stream at the same time, faster than one Python sender could make it. Each receiver's
rate is its count over the time from its first value to its last; losses are checked against the
sequence numbers, and order within each sender's stream.
"""
import argparse
import asyncio
import os
import struct
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from support import ble_support as S  # noqa: E402
from vexa_device_sdk import ble  # noqa: E402

ADDRESS = "0A:1B:2C:3D:4E:5F"

PLAIN_CLIENT = textwrap.dedent("""
    import sys, time, struct
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    address, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    loop = GLib.MainLoop()
    got = []
    first = [0.0]
    def changed(interface, props, invalidated):
        value = props.get("Value")
        if value is None:
            return
        if not got:
            first[0] = time.perf_counter()
        got.append(struct.unpack_from("<I", bytes(value))[0])
        if len(got) == count:
            loop.quit()
    bus.add_signal_receiver(changed, "PropertiesChanged", "org.freedesktop.DBus.Properties", path=path)
    print("ready", flush=True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    last = time.perf_counter()
    print(len(got), len(set(got)), ",".join(map(str, got)), last - first[0], flush=True)
""")

EMITTER = textwrap.dedent("""
    import sys, time, struct
    import dbus, dbus.lowlevel
    address, path, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    bus = dbus.bus.BusConnection(address)
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.perf_counter()
    for i in range(first, first + count):
        msg = dbus.lowlevel.SignalMessage(path, "org.freedesktop.DBus.Properties", "PropertiesChanged")
        value = dbus.Array([dbus.Byte(b) for b in struct.pack("<I", i) + bytes(16)], signature="y")
        msg.append("org.bluez.GattCharacteristic1", dbus.Dictionary({"Value": value}, signature="sv"),
                   dbus.Array([], signature="s"), signature="sa{sv}as")
        bus.send_message(msg)
    bus.flush()
    print(time.perf_counter() - start, flush=True)
""")


class Counter:
    """The SDK's data callback: keeps sequence numbers and the time of the first and last."""

    def __init__(self):
        self.seq = []
        self.first = self.last = 0.0

    def __call__(self, _id, data):
        now = time.perf_counter()
        if not self.seq:
            self.first = now
        self.last = now
        self.seq.append(struct.unpack_from("<I", data)[0])


SENDERS = 4


def in_order(seq, count):
    """True when the values of each sender arrived in the order it sent them."""
    share = count // SENDERS
    streams = [[v for v in seq if v // share == k] for k in range(SENDERS)]
    return all(s == sorted(s) for s in streams)


async def one_round(address, path, count):
    counter = Counter()
    ble.set_received_data_callback(counter)
    env = dict(os.environ)
    plain = subprocess.Popen([sys.executable, "-c", PLAIN_CLIENT, address, path, str(count)],
                             stdout=subprocess.PIPE, text=True, env=env)
    assert plain.stdout.readline().strip() == "ready"
    share = count // SENDERS
    senders = [subprocess.Popen([sys.executable, "-c", EMITTER, address, path, str(k * share), str(share)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
               for k in range(SENDERS)]
    for sender in senders:
        assert sender.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for sender in senders:
        sender.stdin.write("go\n")
        sender.stdin.flush()
    for sender in senders:
        sender.communicate(timeout=120)
    send_time = time.perf_counter() - start
    deadline = time.monotonic() + 60
    while len(counter.seq) < count and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    out, _ = plain.communicate(timeout=90)
    n, unique, values, elapsed = out.split()
    plain_seq = [int(v) for v in values.split(",")] if values else []
    plain_result = (int(n), int(unique), in_order(plain_seq, count), float(elapsed))
    sdk_result = (len(counter.seq), len(set(counter.seq)), in_order(counter.seq, count),
                  counter.last - counter.first)
    return send_time, sdk_result, plain_result


def rate(result):
    n, _, _, elapsed = result
    return n / elapsed if elapsed > 0 else float("inf")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    bus = S.PrivateSystemBus()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    bluez = S.Bluez(bus.address)
    try:
        bluez.add_adapter()
        chars = bluez.add_peripheral(ADDRESS)
        ble.set_adapter_state_callback(lambda state: None)
        await ble.init_adapter()
        await ble.connect(ADDRESS)
        print(f"{args.count} notifications of 20 bytes per round; rates in notifications per second")
        print(f"{'round':>5} {'sent/s':>10} {'sdk/s':>10} {'plain/s':>10} {'sdk/plain':>9} "
              f"{'sdk lost':>8} {'plain lost':>10} {'in order':>8}")
        for r in range(args.rounds):
            send_time, sdk, plain = await one_round(bus.address, chars["rx"], args.count)
            print(f"{r + 1:>5} {args.count / send_time:>10.0f} {rate(sdk):>10.0f} {rate(plain):>10.0f} "
                  f"{rate(sdk) / rate(plain):>9.2f} {args.count - sdk[1]:>8} {args.count - plain[1]:>10} "
                  f"{str(sdk[2] and plain[2]):>8}")
    finally:
        bluez.stop()
        bus.stop()


if __name__ == "__main__":
    asyncio.run(main())
