"""A private system bus with a mock BlueZ on it, the peripherals the BLE tests put there, and
what the tests wait for: callback calls and log records."""
import logging
import os
import subprocess
import sys
import tempfile
import threading

import dbus
import pytest

from support import log_support
from vexa_device_sdk import ble
from support.wait_support import until, wait_until

BLUEZ = "org.bluez"
MOCK = "org.freedesktop.DBus.Mock"
PROPS = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"

LIB = "vexa_device_sdk.ble.lib"
CORE = "vexa_device_sdk.ble.core"
PY = "vexa_device_sdk.python.ble.py_mod_ble"

# Generous bounds: the machine is shared, and workers may be delayed.
WAIT = 20.0

PELW_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
QUORIN_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
PELW_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
PELW_TX = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
QUORIN_DATA = "4de50003-a20c-ae01-bf63-0242ac130002"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"
DEVICE_INFO_SERVICE = "0000180a-0000-1000-8000-00805f9b34fb"
DIS = {"manufacturer": 0x2A29, "model": 0x2A24, "serial": 0x2A25, "hardware": 0x2A27, "firmware": 0x2A26}


def short_uuid(n):
    return f"0000{n:04x}-0000-1000-8000-00805f9b34fb"


# The BLE sources' records at every level reach the handler below; other sources keep their levels.
for _source in ("vexa_device_sdk.ble", "vexa_device_sdk.python.ble"):
    logging.getLogger(_source).setLevel(logging.DEBUG)

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


# What the sanitizers' stage hands every process it starts: the preloaded runtime and its options.
_SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "VEXA_UBSAN_RUNTIME")


def system_env(**extra):
    """The environment of the processes that stand in for the system (the bus daemon, BlueZ): none
    of their code is the module's, and a preloaded sanitizer runtime would only slow every call the
    module makes to them."""
    env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_ENV}
    env.update(extra)
    return env


class PrivateSystemBus:
    """A dbus-daemon of the system type on a socket of its own."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vexa-bus-")
        config = os.path.join(self.dir.name, "system.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=os.path.join(self.dir.name, "system_bus_socket")))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True, env=system_env())
        self.address = self.proc.stdout.readline().strip()
        assert self.address, "dbus-daemon printed no address"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.dir.cleanup()


def held_method(interface, name, in_signature, out_signature, args, held, keep="(ok, err)", before="", then=""):
    """Mock code that makes `interface`'s method `name` log each call and keep `keep` of its answer
    callbacks in the list self.`held`, answering nothing; `before` runs once the list is made, and
    `then` (code for the object `obj`) on each call once its callbacks are kept."""
    return (f"def held_call(obj, {''.join(a + ', ' for a in args)}ok, err):\n"
            f"    obj.call_log.append((0, '{name}', [{', '.join(args)}]))\n"
            f"    obj.{held}.append({keep})\n"
            + "".join(f"    {line}\n" for line in then.splitlines()) +
            f"self.{held} = []\n" + before +
            f"method = dbus.service.method('{interface}', out_signature='{out_signature}', "
            "async_callbacks=('ok', 'err'))(held_call)\n"
            f"method.__name__ = '{name}'\n"
            f"method._dbus_in_signature = '{in_signature}'\n"
            f"method._dbus_args = {list(args)!r}\n"
            f"self.methods['{interface}']['{name}'] = ('{in_signature}', '{out_signature}', None, method)\n")


# Mock code for a device object `obj`: its link comes up, and BlueZ says so. Its services are
# resolved with it unless its GATT objects are still being added (see Bluez.add_peripheral): BlueZ
# turns ServicesResolved true only once a device's services and characteristics are on the bus.
LINK_UP = ("obj.props['org.bluez.Device1']['Connected'] = dbus.Boolean(True)\n"
           "changed = {'Connected': dbus.Boolean(True, variant_level=1)}\n"
           "if not obj.__dict__.get('gatt_pending'):\n"
           "    obj.props['org.bluez.Device1']['ServicesResolved'] = dbus.Boolean(True)\n"
           "    changed['ServicesResolved'] = dbus.Boolean(True, variant_level=1)\n"
           "obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
           "['org.bluez.Device1', changed, []])\n")

# Mock code for a device whose GATT objects are all on the bus now: a link that came up meanwhile
# has its services resolved, as BlueZ tells once its discovery of them is done.
GATT_ADDED = ("self.gatt_pending = False\n"
              "props = self.props['org.bluez.Device1']\n"
              "if props['Connected'] and not props['ServicesResolved']:\n"
              "    props['ServicesResolved'] = dbus.Boolean(True)\n"
              "    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
              "['org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True, variant_level=1)}, []])\n")


class Bluez:
    """The mock BlueZ process and the objects a test puts into it."""

    def __init__(self, address):
        self.address = address
        env = system_env(DBUS_SYSTEM_BUS_ADDRESS=address)
        self.bus = dbus.bus.BusConnection(address)
        self.proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "bluez5"],
                                     env=env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.bus.name_has_owner(BLUEZ), "the mock BlueZ on the bus")
        self.root = self.mock("/")
        self.paths = []  # objects added by the test

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.bus.close()

    def restart(self):
        """BlueZ leaves the bus and a new one, holding nothing, takes its name."""
        self.stop()
        self.__init__(self.address)

    def mock(self, path):
        return dbus.Interface(self.bus.get_object(BLUEZ, path), MOCK)

    def add_adapter(self, name="hci0"):
        path = str(dbus.Interface(self.bus.get_object(BLUEZ, "/"), "org.bluez.Mock").AddAdapter(name, "vexa test"))
        # Discovery as BlueZ keeps it for its one client here: a second start is refused while one
        # runs, a start on an unpowered adapter too, and a stop of none fails.
        mock = self.mock(path)
        mock.AddMethod(ADAPTER, "StartDiscovery", "", "", self.DISCOVERY.format(
            refuse="if not props['Powered']:\n"
                   "    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')\n"
                   "if props['Discovering']:\n"
                   "    raise dbus.exceptions.DBusException('Operation already in progress', "
                   "name='org.bluez.Error.InProgress')\n",
            on="True"))
        mock.AddMethod(ADAPTER, "StopDiscovery", "", "", self.DISCOVERY.format(
            refuse="if not props['Discovering']:\n"
                   "    raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')\n",
            on="False"))
        return path

    DISCOVERY = ("props = self.props['org.bluez.Adapter1']\n{refuse}"
                 "props['Discovering'] = dbus.Boolean({on})\n"
                 "self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{{sv}}as', "
                 "['org.bluez.Adapter1', {{'Discovering': dbus.Boolean({on}, variant_level=1)}}, []])\n")

    def discovering(self, adapter_path):
        return bool(dbus.Interface(self.bus.get_object(BLUEZ, adapter_path), PROPS).Get(ADAPTER, "Discovering"))

    def remove_adapter(self, name="hci0"):
        dbus.Interface(self.bus.get_object(BLUEZ, "/"), "org.bluez.Mock").RemoveAdapter(name)

    def set_powered(self, adapter_path, powered):
        # Powering off ends discovery, as BlueZ does.
        off = {} if powered else {"Discovering": dbus.Boolean(False)}
        self.mock(adapter_path).UpdateProperties(ADAPTER, {"Powered": dbus.Boolean(powered), **off})

    def add_object(self, path, interface, props, methods=(), before_announced=None):
        props = dbus.Dictionary(props, signature="sv")
        self.root.AddObject(path, interface, props, list(methods))
        self.paths.append(path)
        if before_announced:
            before_announced(path)
        self.root.EmitSignal(OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}",
                             [dbus.ObjectPath(path), dbus.Dictionary({interface: props}, signature="sa{sv}")])
        return path

    def add_device(self, address, adapter="/org/bluez/hci0", name=None, rssi=None, uuids=(),
                   manufacturer=None, connect_error=None, gatt_pending=False):
        """A peripheral, announced as BlueZ does when discovery finds one. Connect resolves its
        services at once, or fails with `connect_error`; with `gatt_pending`, its GATT objects are
        still to be added, and its services are resolved once gatt_added says they are all there."""
        path = adapter + "/dev_" + address.upper().replace(":", "_")
        props = {
            "Address": dbus.String(address.upper()),
            "Adapter": dbus.ObjectPath(adapter),
            "UUIDs": dbus.Array(list(uuids), signature="s"),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "ManufacturerData": dbus.Dictionary(
                {dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature="y")
                 for k, v in (manufacturer or {}).items()}, signature="qv"),
        }
        if name is not None:
            props["Name"] = dbus.String(name)
        if rssi is not None:
            props["RSSI"] = dbus.Int16(rssi)
        if connect_error:
            connect = f"raise dbus.exceptions.DBusException({connect_error!r}, name='org.bluez.Error.Failed')"
        else:
            connect = LINK_UP.replace("obj.", "self.")
        # A Connect held by hold_connect ends when Disconnect is called, as BlueZ abandons a pending
        # connection then.
        disconnect = ("for _, err in getattr(self, 'held_connects', ()):\n"
                      "    err(dbus.exceptions.DBusException('Connection abandoned', name='org.bluez.Error.Failed'))\n"
                      "self.held_connects = []\n"
                      "self.props['org.bluez.Device1']['Connected'] = dbus.Boolean(False)\n"
                      "self.props['org.bluez.Device1']['ServicesResolved'] = dbus.Boolean(False)\n"
                      "self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
                      "['org.bluez.Device1', {'Connected': dbus.Boolean(False, variant_level=1), "
                      "'ServicesResolved': dbus.Boolean(False, variant_level=1)}, []])")
        return self.add_object(path, DEVICE, props, [("Connect", "", "", connect),
                                                     ("Disconnect", "", "", disconnect)],
                               before_announced=self._gatt_pending if gatt_pending else None)

    def _gatt_pending(self, device):
        self.mock(device).AddMethod("org.vexa.Test", "GattPending", "", "", "self.gatt_pending = True")
        self.mock(device).AddMethod("org.vexa.Test", "GattAdded", "", "", GATT_ADDED)
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").GattPending()

    def gatt_added(self, device):
        """The GATT objects of a device added with `gatt_pending` are all on the bus."""
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").GattAdded()

    HOLD_CONNECT = held_method("org.bluez.Device1", "Connect", "", "", [], "held_connects",
                               before="self.connect_in_reach = self.methods['org.bluez.Device1']['Connect']\n")

    def hold_connect(self, device):
        """From now on the device's Connect answers nothing until Disconnect is called (the answer
        is then an error), as a peripheral out of reach keeps BlueZ's Connect pending; or until the
        device's org.vexa.Test.ReleaseConnect brings the peripheral in reach."""
        self.mock(device).AddMethod("org.vexa.Test", "HoldConnect", "", "", self.HOLD_CONNECT)
        self.mock(device).AddMethod("org.vexa.Test", "ReleaseConnect", "", "", self.RELEASE_CONNECT)
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").HoldConnect()

    # The peripheral comes in reach: Connect is BlueZ's own again, and every Connect held meanwhile
    # succeeds as the link comes up. With no Connect pending (a Disconnect abandoned them), nothing
    # comes up.
    RELEASE_CONNECT = ("held, self.held_connects = self.held_connects, []\n"
                       "self.methods['org.bluez.Device1']['Connect'] = self.connect_in_reach\n"
                       "if held:\n"
                       "    obj = self\n"
                       + "".join("    " + line + "\n" for line in LINK_UP.splitlines()) +
                       "for ok, _ in held:\n"
                       "    ok()\n")

    HOLD_CONNECT_ANSWER = held_method("org.bluez.Device1", "Connect", "", "", [], "held_connects", then=LINK_UP)

    def hold_connect_answer(self, device):
        """From now on the device's Connect brings the link up at once, yet BlueZ's answer waits: the
        link is up while the caller still waits for its Connect. Disconnect ends the wait with an
        error, as for hold_connect."""
        self.mock(device).AddMethod("org.vexa.Test", "HoldConnectAnswer", "", "", self.HOLD_CONNECT_ANSWER)
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").HoldConnectAnswer()

    def answer_already_connected(self, device):
        """From now on the device's Connect finds the link brought up by someone else's Connect the
        moment it asks: the link comes up, and BlueZ answers AlreadyConnected."""
        self.mock(device).AddMethod(DEVICE, "Connect", "", "", LINK_UP.replace("obj.", "self.") +
                                    "raise dbus.exceptions.DBusException('Already Connected', "
                                    "name='org.bluez.Error.AlreadyConnected')")

    def link_calls(self, device):
        """The Connect and Disconnect calls BlueZ had of the device, in order."""
        return [str(method) for _, method, _ in self.mock(device).GetCalls() if method in ("Connect", "Disconnect")]

    def release_connect(self, device):
        """The peripheral of a device under hold_connect comes in reach."""
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").ReleaseConnect()

    HOLD_DISCONNECT = held_method("org.bluez.Device1", "Disconnect", "", "", [], "held_disconnects")

    def hold_disconnect(self, device):
        """From now on the device's Disconnect is logged and never answered."""
        self.mock(device).AddMethod("org.vexa.Test", "HoldDisconnect", "", "", self.HOLD_DISCONNECT)
        dbus.Interface(self.bus.get_object(BLUEZ, device), "org.vexa.Test").HoldDisconnect()

    HOLD_READS = held_method("org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", "ay", ["options"], "held_reads",
                             keep="ok")

    RELEASE_READS = ("held, self.held_reads = self.held_reads, []\n"
                     "for ok in held:\n"
                     "    ok(self.props['org.bluez.GattCharacteristic1']['Value'])\n")

    def hold_reads(self, characteristic):
        """From now on the characteristic's ReadValue answers only when release_reads is called."""
        self.mock(characteristic).AddMethod("org.vexa.Test", "HoldReads", "", "", self.HOLD_READS)
        self.mock(characteristic).AddMethod("org.vexa.Test", "ReleaseReads", "", "", self.RELEASE_READS)
        dbus.Interface(self.bus.get_object(BLUEZ, characteristic), "org.vexa.Test").HoldReads()

    def release_reads(self, characteristic):
        dbus.Interface(self.bus.get_object(BLUEZ, characteristic), "org.vexa.Test").ReleaseReads()

    def connected(self, device):
        return bool(dbus.Interface(self.bus.get_object(BLUEZ, device), PROPS).Get(DEVICE, "Connected"))

    def update_device(self, path, **props):
        self.mock(path).UpdateProperties(DEVICE, props)

    def announce_change(self, path, interface, props, invalidated=()):
        """A PropertiesChanged signal alone, also for properties the object does not have yet."""
        self.mock(path).EmitSignal(PROPS, "PropertiesChanged", "sa{sv}as",
                                   [interface, dbus.Dictionary(props, signature="sv"),
                                    dbus.Array(list(invalidated), signature="s")])

    def remove_device(self, path):
        for child in [p for p in self.paths if p.startswith(path + "/")]:
            self.root.RemoveObject(child)
            self.paths.remove(child)
        self.root.RemoveObject(path)
        self.paths.remove(path)
        self.root.EmitSignal(OBJECT_MANAGER, "InterfacesRemoved", "oas", [dbus.ObjectPath(path), [DEVICE]])

    def add_service(self, device, handle, uuid):
        path = f"{device}/service{handle:04x}"
        return self.add_object(path, SERVICE, {"UUID": uuid, "Device": dbus.ObjectPath(device),
                                               "Primary": dbus.Boolean(True)})

    def add_characteristic(self, service, handle, uuid, flags, value=b"", read_error=None):
        path = f"{service}/char{handle:04x}"
        read = (f"raise dbus.exceptions.DBusException({read_error!r}, name='org.bluez.Error.Failed')" if read_error
                else "ret = self.props['org.bluez.GattCharacteristic1']['Value']")
        props = {"UUID": uuid, "Service": dbus.ObjectPath(service), "Flags": dbus.Array(flags, signature="s"),
                 "Value": dbus.Array([dbus.Byte(b) for b in value], signature="y")}
        return self.add_object(path, CHAR, props, [("ReadValue", "a{sv}", "ay", read), ("StartNotify", "", "", ""),
                                                   ("StopNotify", "", "", "")])

    def notify(self, characteristic, value):
        self.mock(characteristic).UpdateProperties(CHAR, {"Value": dbus.Array([dbus.Byte(b) for b in value],
                                                                              signature="y")})

    def notify_every(self, characteristic, ms):
        """From now on the mock itself sends a new one-byte value of `characteristic` every `ms`
        milliseconds, as a peripheral streaming data does, with no call from the test per value."""
        code = ("from gi.repository import GLib\n"
                "def tick(obj=self, count=[0]):\n"
                "    count[0] = (count[0] + 1) % 256\n"
                "    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
                "['org.bluez.GattCharacteristic1', {'Value': dbus.Array([dbus.Byte(count[0])], signature='y', "
                "variant_level=1)}, []])\n"
                "    return True\n"
                "GLib.timeout_add(args[0], tick)\n")
        self.mock(characteristic).AddMethod(CHAR, "NotifyEvery", "u", "", code)
        dbus.Interface(self.bus.get_object(BLUEZ, characteristic), CHAR).NotifyEvery(dbus.UInt32(ms))

    def calls(self, path, method):
        return self.mock(path).GetMethodCalls(method)

    def add_peripheral(self, address, name="Pelw", data_uuid=PELW_DATA, battery=b"\x57", device_info=None,
                       service=PELW_SERVICE, tx_flags=("write",), rx_flags=("notify",), **device):
        """A connectable peripheral: RX (notify) and TX (write) in a device service, a battery
        service when `battery` is not None, and the Device Information texts given as bytes."""
        # As BlueZ does, its services are resolved only once they are all on the bus, however early
        # a central connects.
        dev = self.add_device(address, name=name, uuids=[service], gatt_pending=True, **device)
        svc = self.add_service(dev, 0x0a, service)
        chars = {"rx": self.add_characteristic(svc, 0x0b, data_uuid, list(rx_flags))}
        if tx_flags:
            chars["tx"] = self.add_characteristic(svc, 0x0d, PELW_TX, list(tx_flags))
        if battery is not None:
            bsvc = self.add_service(dev, 0x10, BATTERY_SERVICE)
            chars["battery"] = self.add_characteristic(bsvc, 0x11, BATTERY_LEVEL, ["read", "notify"], battery)
        if device_info:
            isvc = self.add_service(dev, 0x20, DEVICE_INFO_SERVICE)
            for i, (field, value) in enumerate(device_info.items()):
                self.add_characteristic(isvc, 0x21 + 2 * i, short_uuid(DIS[field]), ["read"], value)
        self.gatt_added(dev)
        chars["device"] = dev
        return chars


class Records(log_support.Records):
    """Every record of the module, kept as (logger, level, text)."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)

    def all(self, logger=None):
        return [(n, lvl, m) for n, lvl, m in self.list() if logger is None or n == logger]

    def texts(self, logger=LIB):
        return [m for n, _, m in self.all(logger)]

    def count(self, logger, text):
        return sum(1 for n, _, m in self.all() if n == logger and m == text)

    async def wait_for(self, logger, text, count=1):
        await self.until(lambda _: self.count(logger, text) >= count, f"{count} x {logger}: {text!r}")


class Calls:
    """A callback that keeps its arguments; `raise_with` makes it raise after keeping them."""

    def __init__(self, raise_with=None):
        self.lock = threading.Lock()
        self.items = []
        self.raise_with = raise_with

    def __call__(self, *args):
        with self.lock:
            self.items.append(args)
        if self.raise_with:
            raise self.raise_with

    def __len__(self):
        with self.lock:
            return len(self.items)

    def list(self):
        with self.lock:
            return list(self.items)

    async def wait(self, n=1):
        await until(lambda: len(self) >= n, f"{n} callback calls")
        return self.list()


CALLBACK_SETTERS = ["set_adapter_state_callback", "set_device_discovered_callback", "set_scan_result_callback",
                    "set_connection_state_callback", "set_received_data_callback", "set_battery_level_callback",
                    "set_device_info_callback"]


@pytest.fixture(scope="session")
def system_bus():
    bus = PrivateSystemBus()
    # The module opens its one bus connection on first use, from this variable.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    yield bus
    bus.stop()


@pytest.fixture
def records():
    with log_support.kept("vexa_device_sdk", records=Records()) as handler:
        yield handler


@pytest.fixture
async def bluez(system_bus, records):
    """A fresh mock BlueZ for the test; the module's listener of the previous one has ended."""
    # The listener's start and end are counted apart from `records`, which a test may clear.
    listeners = Records()
    with log_support.kept(LIB, records=listeners):
        mock = Bluez(system_bus.address)
        # Every listener reports its adapter's state when it starts; without a callback that would
        # add an Error record to what the test sees.
        ble.set_adapter_state_callback(lambda *args: None)
        yield mock
        await ble.stop_scan()
        started = listeners.count(LIB, "central.events listener started.")
        mock.stop()
        # BlueZ leaving ends every listener; waiting for that keeps its last events out of the next test.
        if started:
            await listeners.wait_for(LIB, "central.events stopped.", started)
    for setter in CALLBACK_SETTERS:
        getattr(ble, setter)(lambda *args: None)
