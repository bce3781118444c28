"""A process whose main returns while a slow logging handler falls behind the SDK's records, run as
`python -m children.slow_handler_exit_child <handler seconds> <run seconds>`: a handler on
`vexa_device_sdk` at DEBUG takes <handler seconds> per record, and a daemon thread's loop makes
calls that log, one after another, for <run seconds> before main returns. Prints, last,
"returning <time>": the time.monotonic() at which main returned (one clock for every process of
the machine), for the test to measure the exit from."""
import asyncio
import logging
import sys
import threading
import time

import vexa_device_sdk  # noqa: F401
from vexa_device_sdk import orvik

HANDLER_SECONDS, RUN_SECONDS = float(sys.argv[1]), float(sys.argv[2])
NO_PORT = "/dev/vexa-no-such-port"


class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(HANDLER_SECONDS)


async def calls():
    while True:
        try:
            await orvik.modbus_open(NO_PORT, orvik.Baudrate.Baud115200, 1)
        except RuntimeError:
            pass
        await asyncio.sleep(0.05)


logger = logging.getLogger("vexa_device_sdk")
logger.addHandler(Slow())
logger.setLevel(logging.DEBUG)
threading.Thread(target=asyncio.run, args=(calls(),), daemon=True).start()
time.sleep(RUN_SECONDS)
print(f"returning {time.monotonic()}", flush=True)
