"""A program at the edges of the SDK's delivery threads, run as `python -m children.delivery_edges_child
<scenario>` with the tests' hooks set in its environment (VEXA_TEST_DELIVERY_THREADS_MAX lowers the
callables' limit, VEXA_TEST_DELIVERY_THREAD_START_FAILURES refuses that many thread starts). Each
scenario is bounded and prints one JSON line of what it met."""
import asyncio
import json
import logging
import os
import sys
import threading
import time

from support.kit_frames import dongle_app, load_pb2
from support.log_support import Records
import vexa_device_sdk as sdk
from vexa_device_sdk import orvik

NO_PORT = "/dev/vexa-no-such-port"
OPEN_FAILED = "Failed to open Modbus: "
WAIT = 30
HOLD = 60  # how long a held callable holds its thread at most

records = Records()
logging.getLogger("vexa_device_sdk").addHandler(records)
logging.getLogger("vexa_device_sdk").setLevel(logging.DEBUG)


def texts():
    return [m for _, _, m in records.list()]


async def open_that_fails():
    """Awaits an open of a missing port (its record made on a worker); returns how it went, how
    long it took, and whether its record was in logging when the await returned."""
    start = time.monotonic()
    try:
        await asyncio.wait_for(orvik.modbus_open(NO_PORT, orvik.Baudrate.Baud115200, 1), WAIT)
        outcome = "opened"
    except RuntimeError:
        outcome = "failed"
    except asyncio.TimeoutError:
        outcome = f"no result within {WAIT} s"
    took = time.monotonic() - start
    return outcome, took, any(m.startswith(OPEN_FAILED) for m in texts())


def at_the_limit():
    """Every thread the callables may have (the lowered limit) held by a message callable, and one
    more parser waiting for a thread: the program's own call goes on meanwhile."""
    limit = int(os.environ["VEXA_TEST_DELIVERY_THREADS_MAX"])
    release = threading.Event()
    inside = threading.Semaphore(0)
    calls = []

    def callback(device_id, message):
        calls.append(device_id)
        inside.release()
        release.wait(HOLD)

    sdk.set_msg_resp_callback(callback)

    async def main():
        pb2 = load_pb2()[0]
        parsers = [sdk.MessageParser(f"dev{i}", sdk.MsgType.Tutel) for i in range(limit + 1)]
        for p in parsers:
            await p.start_message_stream()
        for p in parsers:
            p.receive_data(dongle_app(pb2, 1))
        for _ in range(limit):
            assert await asyncio.to_thread(inside.acquire, True, WAIT), "a callable that never came"
        outcome, took, logged = await open_that_fails()
        held_meanwhile = len(calls)
        release.set()
        await asyncio.to_thread(inside.acquire, True, WAIT)  # the one that waited for a thread
        return {"outcome": outcome, "took": took, "logged": logged, "held_meanwhile": held_meanwhile,
                "calls": len(calls), "warnings": [m for _, level, m in records.list() if level == logging.WARNING]}

    return asyncio.run(main())


def starts_refused():
    """The first thread starts refused, with no delivery thread alive yet: a message callable and
    an awaited call that logs, and nothing else that would start a thread later."""
    called = threading.Event()
    sdk.set_msg_resp_callback(lambda device_id, message: called.set())

    async def main():
        parser = sdk.MessageParser("dev", sdk.MsgType.Tutel)
        await parser.start_message_stream()
        parser.receive_data(dongle_app(load_pb2()[0], 1))
        outcome, took, logged = await open_that_fails()
        got_call = await asyncio.to_thread(called.wait, WAIT)
        return {"outcome": outcome, "logged": logged, "called": got_call,
                "warnings": [m for _, level, m in records.list() if level == logging.WARNING]}

    return asyncio.run(main())


SCENARIOS = {f.__name__: f for f in (at_the_limit, starts_refused)}

if __name__ == "__main__":
    print(json.dumps(SCENARIOS[sys.argv[1]]()), flush=True)
