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

    def wait(self, n):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.items) >= n, 120)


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
    if ORDER == "held last":
        # The records behind the held one reach the handler before it, one at a time.
        await asyncio.to_thread(kept.wait, 4)
    while_held = [t for t, _ in kept.items]
    release.set()
    all_kept = await asyncio.to_thread(kept.wait, OPENS)
    print(json.dumps({"raised": len(raised), "returned_after": returned_after, "still_held": still_held,
                      "kept_then": kept_then, "while_held": while_held, "all_kept": all_kept,
                      "ports": sorted(m.split("vexa-no-port-")[1][0] for _, m in kept.items
                                      if "vexa-no-port-" in m)}))


asyncio.run(main())
"""


@pytest.mark.parametrize("order", ["held first", "held last"])
def test_a_handler_that_holds_a_record_holds_the_records_behind_it_but_not_the_calls(order, python_run):
    """The Logging section: the calls return while the handler holds (the first about a second
    late); the handler after the held one gets nothing until it lets go, then every record; the
    handler before it gets the records behind it one at a time, about a second apart."""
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
        assert len(times) >= 4, "the records behind the held one did not reach the handler before it"
        # Each is handed on only once the line has waited about a second for the held handler.
        assert all(b - a > 0.5 for a, b in zip(times[1:], times[2:])), times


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
    assert TRANSFER not in states.list()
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
