"""A client of the simulated hand on the port given as the argument, run as `python -m
children.stopped_settle_child <port> [stop]`: it reads the finger positions, starts the currents
read at once, prints "settling" (and with `stop`, stops its own process at once, for the test to
let it go on) and then the outcomes as JSON (a list, or the error's text) with the texts of the
warnings that the currents read wrote."""
import asyncio
import json
import logging
import os
import signal
import sys

from support.log_support import keep

RECORDS = keep("vexa_device_sdk.modbus.modbus_ctx", logging.WARNING, fields=("message",))
from vexa_device_sdk import orvik  # noqa: E402


async def outcome(future):
    try:
        return await future
    except RuntimeError as e:
        return str(e)


async def main(port, stop):
    client = orvik.PyModbusClient(port, 115200, 1)
    positions = await outcome(client.get_finger_positions(1))
    before = len(RECORDS.list())
    # The call has begun its settling by the time it returns its future: a stop from now on lands
    # in the settling, or after it (the test tells which from the hand's stamps).
    currents = client.get_finger_currents(1)
    print("settling", flush=True)
    if stop:
        # The stop lands in the settling however long a loaded machine takes to hand the test the
        # line above: the settling hears the line out for a fraction of a second.
        os.kill(os.getpid(), signal.SIGSTOP)
    currents = await outcome(currents)
    warnings = [text for (text,) in RECORDS.list()[before:]]
    print(json.dumps({"positions": positions, "currents": currents, "warnings": warnings}), flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2:] == ["stop"]))
