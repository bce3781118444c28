"""Every public class and module function of the reference page in a forked child, run as
`python -m children.fork_table_child <module:name>...`.

For each name and each of two ways ("before": the object is made, or the function called, in
this process before the fork; "child": made and used in the child only) one child is forked,
uses the name, reports what happened and then stays alive until this process has checked itself:
with the child alive, this process closes its client of a simulated hand, opens the same port
again and calls it. A child that does not
report within CHILD_BOUND seconds is killed and reported as hung. The last line of the output is
JSON: {"module:name": {"before": outcome, "child": outcome}} where an outcome is "works",
"raised at the call: <text>", "raised when awaited: <text>", "hung" or "child failed"."""
import asyncio
import json
import os
import socket
import sys

from children.child_pipe import answer_within
from sim_hand import SimHand
from support.hand_support import past_a_held_hand
import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel

CHILD_BOUND = 30


def silent_path():
    master, slave = os.openpty()
    return os.ttyname(slave)


def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    return server


def parser():
    return sdk.MessageParser("fork", sdk.MsgType.Tutel)


async def stream_started(make, obj=None):
    """`obj` (made by `make` when None) with its stream started."""
    obj = obj or make()
    await obj.start_data_stream(parser())
    return obj


def no_constructor(cls):
    def make():
        try:
            cls()
        except TypeError as e:
            return str(e)
        return "constructed"
    return make, lambda made: None if made == f"No constructor defined for {cls.__name__}" else made


def setter(fn):
    return None, lambda _: fn(lambda *args: None)


def value(make, read):
    return make, read


def ble_call(fn, *args):
    return None, lambda _: fn(*args)


# name -> (make or None, use). `make` runs before the fork ("before") or in the child ("child");
# `use(made)` runs in the child and may return an awaitable, which is awaited. For a function
# (make None), "before" calls `use` once in this process before the fork as well.
RECIPES = {
    "vexa_device_sdk:get_bytes": (None, lambda _: sdk.get_bytes()),
    "vexa_device_sdk:available_usb_ports": (None, lambda _: sdk.available_usb_ports(0x1A86, 0x7523)),
    "vexa_device_sdk:set_msg_resp_callback": setter(sdk.set_msg_resp_callback),
    "vexa_device_sdk:set_eeg_data_callback": setter(sdk.set_eeg_data_callback),
    "vexa_device_sdk:set_imu_data_callback": setter(sdk.set_imu_data_callback),
    "vexa_device_sdk:set_imp_data_callback": setter(sdk.set_imp_data_callback),
    "vexa_device_sdk:MessageParser": (parser, lambda p: (p.receive_data(b"\x00"), p.start_message_stream())[1]),
    "vexa_device_sdk:MessageStream": no_constructor(sdk.MessageStream),
    "vexa_device_sdk:PyTcpClient": (
        lambda: (lambda s: (s, sdk.PyTcpClient("127.0.0.1", s.getsockname()[1])))(listener()),
        lambda made: made[1].start_data_stream(parser())),
    "vexa_device_sdk:PyTcpStream": no_constructor(sdk.PyTcpStream),
    "vexa_device_sdk:PySerialStream": (lambda: sdk.PySerialStream(silent_path(), 115200),
                                       lambda s: s.start_data_stream(parser())),
    "vexa_device_sdk:LowPassFilter": no_constructor(sdk.LowPassFilter),
    "vexa_device_sdk:HighPassFilter": no_constructor(sdk.HighPassFilter),
    "vexa_device_sdk:BandPassFilter": no_constructor(sdk.BandPassFilter),
    "vexa_device_sdk:BandStopFilter": no_constructor(sdk.BandStopFilter),
    "vexa_device_sdk.orvik:init_config": (None, lambda _: orvik.init_config(orvik.OrvikFirmwareType.V1Touch)),
    "vexa_device_sdk.orvik:modbus_open": (None, lambda _: orvik.modbus_open(silent_path(), orvik.Baudrate.Baud115200, 1)),
    "vexa_device_sdk.orvik:modbus_close": (lambda: orvik.PyModbusClient(silent_path(), 115200, 1),
                                           lambda c: orvik.modbus_close(c)),
    "vexa_device_sdk.orvik:list_available_ports": (None, lambda _: orvik.list_available_ports()),
    "vexa_device_sdk.orvik:PyModbusClient": (lambda: orvik.PyModbusClient(silent_path(), 115200, 1),
                                             lambda c: c.get_voltage(1)),
    "vexa_device_sdk.orvik:SerialPortCfg": value(lambda: orvik.SerialPortCfg(1, orvik.Baudrate.Baud115200),
                                                 lambda v: v.description),
    "vexa_device_sdk.orvik:DeviceInfo": value(lambda: orvik.DeviceInfo(orvik.SkuType.MediumRight, "sn", "1.0"),
                                              lambda v: v.serial_number),
    "vexa_device_sdk.orvik:MotorStatusData": value(lambda: orvik.MotorStatusData([1] * 6, [2] * 6, [3] * 6, [0] * 6),
                                                   lambda v: v.positions),
    "vexa_device_sdk.orvik:TouchSensorStatus": value(lambda: orvik.TouchSensorStatus(*([0] * 13)),
                                                     lambda v: v.description),
    "vexa_device_sdk.orvik:TouchRawData": value(lambda: orvik.TouchRawData(*([[1, 2]] * 5)), lambda v: v.description),
    "vexa_device_sdk.orvik:LedInfo": value(lambda: orvik.LedInfo(orvik.LedColor.R, orvik.LedMode.Keep),
                                           lambda v: v.color),
    "vexa_device_sdk.orvik:ButtonPressEvent": value(lambda: orvik.ButtonPressEvent(1, 2, orvik.PressState.Down),
                                                    lambda v: v.timestamp),
    "vexa_device_sdk.orvik:ActionSequenceItem": value(
        lambda: orvik.ActionSequenceItem(0, 100, [0] * 6, [0] * 6, [0] * 6), lambda v: v.duration),
    "vexa_device_sdk.orvik:ActionSequence": value(
        lambda: orvik.ActionSequence(orvik.ActionSequenceId.DefaultGestureOpen,
                                     [orvik.ActionSequenceItem(0, 100, [0] * 6, [0] * 6, [0] * 6)]),
        lambda v: v.description),
    "vexa_device_sdk.orvik:TurboConfig": value(lambda: orvik.TurboConfig(1, 2), lambda v: v.interval),
    "vexa_device_sdk.tutel:PyTutelDevice": (lambda: tutel.PyTutelDevice(silent_path(), 115200),
                                            lambda d: d.start_data_stream(parser())),
    "vexa_device_sdk.ble:init_adapter": ble_call(lambda: ble.init_adapter()),
    "vexa_device_sdk.ble:start_scan": ble_call(lambda: ble.start_scan(None)),
    "vexa_device_sdk.ble:stop_scan": ble_call(lambda: ble.stop_scan()),
    "vexa_device_sdk.ble:connect": ble_call(lambda: ble.connect("AA:BB:CC:DD:EE:01")),
    "vexa_device_sdk.ble:disconnect": ble_call(lambda: ble.disconnect("AA:BB:CC:DD:EE:01")),
}
for kind in ("flex", "afe", "imu", "mag"):
    RECIPES[f"vexa_device_sdk.tutel:tutel_set_{kind}_buffer_cfg"] = (
        None, lambda _, k=kind: getattr(tutel, f"tutel_set_{k}_buffer_cfg")(1000))
    RECIPES[f"vexa_device_sdk.tutel:tutel_clear_{kind}_buffer"] = (
        None, lambda _, k=kind: getattr(tutel, f"tutel_clear_{k}_buffer")())
    RECIPES[f"vexa_device_sdk.tutel:get_{kind}_buffer"] = (
        None, lambda _, k=kind: getattr(tutel, f"get_{k}_buffer")(10, False))
for name in ("adapter_state", "device_discovered", "scan_result", "connection_state", "received_data",
             "battery_level", "device_info"):
    RECIPES[f"vexa_device_sdk.ble:set_{name}_callback"] = setter(getattr(ble, f"set_{name}_callback"))


async def outcome_of(use, made):
    try:
        result = use(made)
    except Exception as e:  # noqa: BLE001 - every error is an outcome to report
        return f"raised at the call: {e}"
    if hasattr(result, "__await__"):
        try:
            await asyncio.wait_for(result, 20)
        except Exception as e:  # noqa: BLE001
            return f"raised when awaited: {type(e).__name__}: {e}"
    return "works"


def run_in_child(loop, use, made, make):
    """Forks a child that uses the name; (pid, outcome pipe, release pipe)."""
    out, into = os.pipe()
    hold_out, hold_in = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(out)
        os.close(hold_in)
        code = 1
        try:
            async def in_child():
                return await outcome_of(use, make() if make else None) if made is CHILD_MAKES else \
                    await outcome_of(use, made)
            outcome = asyncio.run(in_child())
            os.write(into, outcome.encode())
            os.close(into)
            os.read(hold_out, 1)  # alive until the parent has checked itself
            code = 0
        finally:
            os._exit(code)
    os.close(into)
    os.close(hold_out)
    return pid, out, hold_in


CHILD_MAKES = object()


def outcome_from(pid, out):
    received = answer_within(pid, out, CHILD_BOUND, reap=False)
    if received is None:
        return "hung"
    return received.decode() if received else "child failed"


class Parent:
    """This process's own work, checked while each child lives."""

    def __init__(self, loop, hand):
        self.loop = loop
        self.hand = hand
        self.client = orvik.PyModbusClient(hand.port, 115200, 1)
        self.serial_number = self.call()

    def call(self):
        async def serial_number():
            return await self.serial_number_past_a_held_hand()
        return self.loop.run_until_complete(serial_number())

    async def serial_number_past_a_held_hand(self):
        # The hand is a thread of this process: a loaded machine may hold it past the client's
        # limits, which fails a call by no fault of the client's, and the call is made again.
        return await past_a_held_hand(self.hand, lambda: self.client.get_device_sn(1))

    def check(self):
        """Closes and reopens the hand's port: None, or what went wrong."""
        async def reopen():
            await orvik.modbus_close(self.client)
            self.client = await orvik.modbus_open(self.hand.port, orvik.Baudrate.Baud115200, 1)
            if await self.serial_number_past_a_held_hand() != self.serial_number:
                return "the reopened client answered otherwise"
            return None
        try:
            return self.loop.run_until_complete(reopen())
        except Exception as e:  # noqa: BLE001
            return f"{type(e).__name__}: {e}"


def run(names):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    results = {}
    with SimHand(generation="v1") as hand:
        parent = Parent(loop, hand)
        for name in names:
            make, use = RECIPES[name]
            results[name] = {}
            for way in ("before", "child"):
                if way == "before":
                    try:
                        made = make() if make else None
                    except Exception as e:  # noqa: BLE001
                        results[name][way] = f"not made in the parent: {type(e).__name__}: {e}"
                        continue
                    if not make:
                        loop.run_until_complete(outcome_of(use, None))
                    elif isinstance(made, (sdk.MessageParser,)) or hasattr(made, "start_data_stream"):
                        # Objects with a stream are used before the fork, so their tasks exist.
                        loop.run_until_complete(outcome_of(use, made))
                else:
                    made = CHILD_MAKES
                pid, out, release = run_in_child(loop, use, made, make)
                outcome = outcome_from(pid, out)
                broken = parent.check()
                os.close(release)
                if outcome != "hung":
                    os.waitpid(pid, 0)
                results[name][way] = outcome if not broken else f"{outcome}; parent: {broken}"
    print(json.dumps(results))


if __name__ == "__main__":
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/vexa-fork-table"
    run(sys.argv[1:])
