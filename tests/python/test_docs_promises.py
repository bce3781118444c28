"""What the README and the reference promise about a program going wrong, run as a program would
meet it: a logging handler that holds a record, an upgrade once its start has resolved, the
failures the table of "When a call fails" explains, a program ended by a signal."""
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

from support.wait_support import WAIT, wait_until

# ---- Logging: a handler that holds a record ---------------------------------------------------------

HELD_HANDLER_PROGRAM = """
import asyncio
import json
import logging
import sys
import threading
import time

from vexa_device_sdk import orvik

ORDER = sys.argv[1]
OPENS = 8
release = threading.Event()
holding = threading.Event()


class Holding(logging.Handler):
    # Holds the first record it gets until the program lets it go.
    def emit(self, record):
        if not holding.is_set():
            holding.set()
            release.wait(600)


class Keeping(logging.Handler):
    def __init__(self):
        super().__init__()
        self.items = []
        self.changed = threading.Condition()

    def emit(self, record):
        with self.changed:
            self.items.append((time.monotonic(), record.getMessage()))
            self.changed.notify_all()

    def wait(self, n, within=120):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.items) >= n, within)


held, kept = Holding(), Keeping()
logger = logging.getLogger("vexa_device_sdk")
for handler in ([held, kept] if ORDER == "held first" else [kept, held]):
    logger.addHandler(handler)


async def main():
    began = time.monotonic()
    raised = []
    for i in range(OPENS):  # each logs "Failed to open Modbus: ..." on a worker
        try:
            await orvik.modbus_open(f"/dev/vexa-no-port-{i}", orvik.Baudrate.Baud115200, 1)
        except RuntimeError as e:
            raised.append(str(e))
    returned_after = time.monotonic() - began
    still_held = holding.is_set() and not release.is_set()
    kept_then = len(kept.items)
    third_came = False
    if ORDER == "held last":
        # The line goes past the held handler once: the next record reaches the handler before it,
        # then waits at the held one's lock, and every record behind it waits with it.
        await asyncio.to_thread(kept.wait, 2)
        third_came = await asyncio.to_thread(kept.wait, 3, 4)
    while_held = [t for t, _ in kept.items]
    release.set()
    all_kept = await asyncio.to_thread(kept.wait, OPENS)
    print(json.dumps({"raised": len(raised), "returned_after": returned_after, "still_held": still_held,
                      "kept_then": kept_then, "while_held": while_held, "third_came": third_came,
                      "all_kept": all_kept,
                      "ports": sorted(m.split("vexa-no-port-")[1][0] for _, m in kept.items
                                      if "vexa-no-port-" in m)}))


asyncio.run(main())
"""


@pytest.mark.parametrize("order", ["held first", "held last"])
def test_a_handler_that_holds_a_record_holds_the_records_behind_it_but_not_the_calls(order, python_run):
    """The Logging section: the calls return while the handler holds (the first about a second
    late); the handler after the held one gets nothing until it lets go, then every record; the
    handler before it gets one record behind the held one, about a second later, and no more until
    the held one lets go."""
    result = python_run(HELD_HANDLER_PROGRAM, args=[order], timeout=600)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["raised"] == 8
    assert seen["still_held"], "an await waited for the held handler"
    assert seen["returned_after"] < 60
    assert seen["all_kept"] and seen["ports"] == [str(i) for i in range(8)]
    if order == "held first":
        assert seen["kept_then"] == 0 and seen["while_held"] == []
    else:
        times = seen["while_held"]
        assert len(times) == 2 and not seen["third_came"], times
        # The line went past the held handler only once it had waited about a second for it.
        assert times[1] - times[0] > 0.5, times


# ---- the firmware upgrade once its start has resolved ---------------------------------------------

STARTING, TRANSFER, COMPLETED, ABORTED = 1, 3, 4, 5
IMAGE = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(3000))


class States:
    """What an upgrade's state callable hears, waited for from any thread."""

    def __init__(self):
        self.items = []
        self.changed = threading.Condition()

    def __call__(self, slave_id, state):
        with self.changed:
            self.items.append(state)
            self.changed.notify_all()

    def wait_for(self, state):
        with self.changed:
            return self.changed.wait_for(lambda: state in self.items, WAIT)

    def list(self):
        with self.changed:
            return list(self.items)


@pytest.fixture
def v2_hand(tmp_path):
    from sim_dfu_hand import DfuSimHand
    from vexa_device_sdk import orvik
    path = tmp_path / "firmware.bin"
    path.write_bytes(IMAGE)
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    with DfuSimHand(generation="v2") as hand:
        yield hand, str(path)
    orvik.init_config(orvik.OrvikFirmwareType.V1Touch)


async def test_a_started_upgrade_runs_on_past_cancel_and_the_clients_close(v2_hand):
    """The start's future resolves once the upgrade has started, before the transfer; from then on
    cancel() returns False and modbus_close leaves the upgrade running to Completed."""
    from vexa_device_sdk import orvik
    hand, path = v2_hand
    states = States()
    hand.hold.clear()  # the hand takes the upgrade's first request and waits before it answers
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    start = client.start_dfu(1, path, 0, states, lambda slave_id, progress: None)
    assert await start == ()
    assert states.wait_for(STARTING) and TRANSFER not in states.list()
    assert not start.cancel()
    assert await orvik.modbus_close(client) == ()
    hand.hold.set()
    assert states.wait_for(COMPLETED) or states.wait_for(ABORTED)
    assert states.list()[-1] == COMPLETED and bytes(hand.image) == IMAGE


async def test_a_start_given_up_after_its_upgrade_completed_raises_cancelled_error(v2_hand):
    """While the loop's thread is busy, a small upgrade may run to its end before the loop settles
    its start: a give-up then raises CancelledError, and the callables have heard Completed."""
    import asyncio
    from vexa_device_sdk import orvik
    hand, path = v2_hand
    states = States()
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    start = client.start_dfu(1, path, 0, states, lambda slave_id, progress: None)
    assert states.wait_for(COMPLETED), states.list()  # the loop's thread waits: nothing is settled
    assert start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start
    assert states.list()[-1] == COMPLETED and bytes(hand.image) == IMAGE


UPGRADE_PROGRAM = """
import asyncio
import os
import sys

from vexa_device_sdk import orvik


async def main():
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    client = orvik.PyModbusClient(os.environ["VEXA_HAND_PORT"], 115200, 1)
    await client.start_dfu(1, os.environ["VEXA_FIRMWARE"], 0, lambda *a: None, lambda *a: None)
    print("started", flush=True)
    await asyncio.sleep(600)  # ended by the test meanwhile


asyncio.run(main())
"""


async def test_the_end_of_the_process_ends_an_upgrade_and_a_new_process_upgrades_the_hand(v2_hand):
    """Nothing but the end of its process stops a started upgrade: the hand stays in its upgrade
    mode with part of the image, and a start made by another process upgrades it to Completed."""
    from vexa_device_sdk import orvik
    hand, path = v2_hand
    # The hand answers the start and the first pieces of the transfer, then nothing more.
    hand.answers = 6
    env = dict(os.environ, VEXA_HAND_PORT=hand.port, VEXA_FIRMWARE=path, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", UPGRADE_PROGRAM], env=env, stdout=subprocess.PIPE, text=True)
    try:
        # The console writer's line comes first (init_config installs it).
        lines = iter(child.stdout.readline, "")
        assert any(line.strip() == "started" for line in lines)
        wait_until(lambda: hand.answers == 0 and len([c for c, _ in hand.upgrade_requests if c == 0xF2]) >= 4,
                   "the transfer begun, and the hand silent")
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(WAIT)
    pieces = [c for c, _ in hand.upgrade_requests if c == 0xF2]
    assert hand.upgrading and 0 < len(pieces) and bytes(hand.image) != IMAGE
    hand.answers = None
    states = States()
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    assert await client.start_dfu(1, path, 0, states, lambda slave_id, progress: None) == ()
    assert states.wait_for(COMPLETED) or states.wait_for(ABORTED)
    assert states.list()[-1] == COMPLETED and bytes(hand.image) == IMAGE


# ---- When a call fails: the rows' meanings and remedies ---------------------------------------------

async def test_a_hand_that_does_not_answer_warns_after_each_attempt_and_a_search_of_ids_finds_it():
    """"... failed after 3 attempts": a WARN after each failed attempt, retry 0/3 to 2/3 and nothing
    after the third; the remedy for an unknown id, asking each id in turn, finds the hand's."""
    import logging
    from sim_hand import SimHand
    from support.log_support import kept
    from vexa_device_sdk import orvik
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    try:
        with SimHand(generation="v2", slave_id=3) as hand:
            client = orvik.PyModbusClient(hand.port, 115200, 1)
            with kept("vexa_device_sdk", level=logging.WARNING) as records:
                with pytest.raises(RuntimeError, match=r"^Error getting device info: .* failed after 3 attempts$"):
                    await client.get_device_info(1)
            attempts = [(level, text.rsplit(", ", 1)[-1]) for name, level, text in records.list()
                        if name == "vexa_device_sdk.modbus.modbus_ctx"]
            assert attempts == [(logging.WARNING, f"retry {n}/3") for n in range(3)], records.list()
            assert all(" timeout, retry " in text for _, _, text in records.list()
                       if text.startswith("read_holding_registers(address: 901"))
            found = None
            for slave_id in range(1, 248):  # as the row says: each id in turn until one answers
                try:
                    found = await client.get_serialport_cfg(slave_id)
                    break
                except RuntimeError:
                    continue
            assert found is not None and found.slave_id == 3
            assert found.baudrate == orvik.Baudrate.Baud115200
    finally:
        orvik.init_config(orvik.OrvikFirmwareType.V1Touch)


def test_the_bit_rates_the_remedy_lists_are_the_baudrate_members():
    from vexa_device_sdk import orvik
    members = {name for name, m in vars(orvik.Baudrate).items() if isinstance(m, orvik.Baudrate)}
    assert members == {"Baud115200", "Baud57600", "Baud19200", "Baud460800"}


WRONG_TYPE_PROGRAM = """
import asyncio
import logging
import os
import sys
import threading

import vexa_device_sdk as sdk
from vexa_device_sdk import tutel

KIT = os.environ["VEXA_KIT_PORT"]
heard, dropped = threading.Event(), threading.Event()
sdk.set_msg_resp_callback(lambda device_id, message: heard.set())


class Dropped(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Proto header is mismatch, drop the message"):
            dropped.set()


logging.getLogger("vexa_device_sdk").addHandler(Dropped())


async def main():
    kit = tutel.PyTutelDevice(KIT, 921600)
    await kit.start_data_stream(sdk.MessageParser("kit-1", getattr(sdk.MsgType, sys.argv[1])))
    await kit.get_dongle_info()
    if sys.argv[1] == "Tutel":
        print("heard" if await asyncio.to_thread(heard.wait, 60) else "nothing heard")
        return
    print("dropped" if await asyncio.to_thread(dropped.wait, 60) else "nothing dropped")
    try:  # the right type, on the same port, in the same process
        await tutel.PyTutelDevice(KIT, 921600).start_data_stream(sdk.MessageParser("kit-2", sdk.MsgType.Tutel))
        print("started again")
    except RuntimeError as e:
        print(e)


asyncio.run(main())
"""


def test_a_stream_started_with_the_wrong_type_is_mended_only_by_a_new_process(python_run):
    """The remedy of "Proto header is mismatch": the started stream keeps its port, so the right
    type starts only in a new process."""
    from sim_kit import SimKit
    with SimKit(interval=0.02) as kit:
        env = {"VEXA_KIT_PORT": kit.port, "NO_COLOR": "1"}
        wrong = python_run(WRONG_TYPE_PROGRAM, env=env, args=["Orvik"], timeout=WAIT * 2)
        assert wrong.returncode == 0, wrong.stderr
        assert wrong.stdout.splitlines()[-2:] == [
            "dropped", f"Failed to open serial port: could not open {kit.port}: port is already open"]
        right = python_run(WRONG_TYPE_PROGRAM, env=env, args=["Tutel"], timeout=WAIT * 2)
        assert right.returncode == 0, right.stderr
        assert right.stdout.splitlines()[-1] == "heard"


async def test_a_task_group_refuses_a_call_and_ensure_future_hands_back_the_same_future():
    """Calls and their futures: keep the future; a TaskGroup takes a coroutine that awaits it."""
    import asyncio
    from sim_hand import SimHand
    from vexa_device_sdk import orvik
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    try:
        with SimHand(generation="v2", slave_id=1) as hand:
            client = orvik.PyModbusClient(hand.port, 115200, 1)
            call = None
            with pytest.raises(ExceptionGroup) as group:
                async with asyncio.TaskGroup() as tasks:
                    call = client.get_device_info(1)
                    tasks.create_task(call)
            (refused,) = group.value.exceptions
            assert isinstance(refused, TypeError)
            assert str(refused).startswith("a coroutine was expected, got <_CallOffFuture")
            await call  # the call itself ran on
            kept = client.get_sku_type(1)
            assert asyncio.ensure_future(kept) is kept

            async def info():
                return await client.get_device_info(1)
            async with asyncio.TaskGroup() as tasks:
                task = tasks.create_task(info())
            assert isinstance(task.result(), orvik.DeviceInfo)
            assert await kept == orvik.SkuType.MediumRight
            info, sku = await asyncio.gather(client.get_device_info(1), client.get_sku_type(1))
            assert isinstance(info, orvik.DeviceInfo) and sku == orvik.SkuType.MediumRight
    finally:
        orvik.init_config(orvik.OrvikFirmwareType.V1Touch)


@pytest.mark.parametrize("lacks, text", [
    ("neither", "Notify characteristic not found"),
    ("a writable one", "Write characteristic not found"),
])
async def test_a_peripheral_without_the_characteristics_fails_its_connect_with_the_text_named(
        bluez, records, lacks, text):
    from support.ble_support import LIB
    from vexa_device_sdk import ble
    address = "AA:BB:CC:DD:EE:31"
    bluez.add_adapter()
    bluez.add_peripheral(address, rx_flags=("read",) if lacks == "neither" else ("notify",), tx_flags=())
    assert await ble.init_adapter() == ()
    assert await ble.connect(address) == ()
    await records.wait_for(LIB, "Failed to connect to peripheral: " + text)
    assert (LIB, 40, "Failed to connect to peripheral: " + text) in records.all()


def test_no_call_configures_the_magnetometer():
    """The Limits: the magnetometer's buffer and MagSampleRate exist, and no call takes the rate."""
    import inspect
    from vexa_device_sdk import tutel
    names = {n for n in dir(tutel) if "mag" in n.lower()}
    assert names == {"MagSampleRate", "get_mag_buffer", "tutel_clear_mag_buffer", "tutel_set_mag_buffer_cfg"}
    methods = [n for n in dir(tutel.PyTutelDevice) if not n.startswith("_")]
    assert not [n for n in methods if "mag" in n.lower()]
    assert list(inspect.signature(tutel.PyTutelDevice.set_imu_config).parameters) == ["self", "fs"]


# ---- Ending a program on a signal -----------------------------------------------------------------

def _signal_example():
    import pathlib
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    code = readme.split("<!-- example: hand; prints: ^ended by SIGTERM$ -->\n```python\n", 1)[1].split("```", 1)[0]
    self_signal = "            os.kill(os.getpid(), signal.SIGTERM)  # here the program signals itself, as `kill` would\n"
    assert self_signal in code
    return code.replace(self_signal, "            print('ready', flush=True)\n            await asyncio.sleep(600)\n")


SIGNAL_RUNS = 10


def test_the_readme_way_ends_a_program_on_sigterm_from_outside():
    """The README's way (loop.add_signal_handler, the main task cancelled), with SIGTERM sent by
    another process while the program's tasks await calls: the program ends, every run."""
    from sim_hand import SimHand
    code = _signal_example()
    with SimHand(generation="v2", slave_id=1) as hand:
        env = dict(os.environ, VEXA_HAND_PORT=hand.port, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
        for run in range(SIGNAL_RUNS):
            child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
            try:
                lines = iter(child.stdout.readline, "")
                assert any(line.strip() == "ready" for line in lines), f"run {run}"
                # A call of the watching task under way, or about to be.
                assert next(lines).startswith("["), f"run {run}"
                child.send_signal(signal.SIGTERM)
                rest, _ = child.communicate(timeout=WAIT)
            finally:
                if child.poll() is None:
                    child.kill()
                    child.wait()
            assert child.returncode == 0 and rest.splitlines()[-1] == "ended by SIGTERM", (run, rest)
