"""A process that exits while its upgrade's progress callable is running with more reports waiting
right behind it, run as `python -m children.dfu_exit_reports_child`.

The first progress call waits until the hand has the whole image, so that every report the upgrade
makes is waiting when it returns; the next call, with more reports behind it, waits until the SDK's
exit hook has begun. It prints one line per progress call: "call <n> before" or "call <n> after",
by whether the SDK's exit hook had begun when that call started; "second call saw the exit" once
the second call has seen the hook begin; and "exit done" last.

When the SDK's hook has begun is told without any clock: this program's own exit hook runs right
before the SDK's (it is registered right after the import), and its last step sets HOOK_DONE. The
interpreter lock then stays with the main thread until the SDK's hook first lets it go, after its
first step, which marks the exit begun; so a thread that holds the lock and reads HOOK_DONE set
runs after that step."""
import asyncio
import atexit
import gc
import logging  # noqa: F401  (its own exit hook is registered before the SDK's, not between)
import os
import sys
import threading
import time

import vexa_device_sdk  # noqa: F401
from vexa_device_sdk import orvik

HOOK_DONE = False


def program_exit_hook():
    global HOOK_DONE
    gc.disable()  # no finalizer runs Python code between this hook and the SDK's
    HOOK_DONE = True  # the last step: nothing after it can let the lock go


atexit.register(program_exit_hook)  # runs right before the SDK's own hook

from sim_dfu_hand import DfuSimHand  # noqa: E402
from support.wait_support import WAIT  # noqa: E402

hand = None
calls = 0
second_running = threading.Event()


def progress(slave, value):
    global calls
    calls += 1
    n = calls
    print(f"call {n} {'after' if HOOK_DONE else 'before'}", flush=True)
    if n == 1:
        if not hand.finished.wait(WAIT):
            print("the upgrade never ended", flush=True)
    elif n == 2:
        second_running.set()
        deadline = time.monotonic() + WAIT
        while not HOOK_DONE and time.monotonic() < deadline:
            time.sleep(0.005)  # lets the lock go, so that the main thread can exit
        if HOOK_DONE:
            print("second call saw the exit", flush=True)


async def main():
    global hand
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    hand = DfuSimHand(generation="v2", slave_id=2)
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 2)
    image = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vexa-exit-reports-image-{os.getpid()}.bin")
    with open(image, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(64 * 1024)))
    try:
        await client.start_dfu(2, image, 0, lambda slave, state: None, progress)
        if not await asyncio.to_thread(second_running.wait, WAIT):
            print("the second progress call never came", flush=True)
            sys.exit(1)
    finally:
        os.unlink(image)


asyncio.run(main())
