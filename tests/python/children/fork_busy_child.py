"""Forks while other threads of this process are busy inside the SDK, run as
`python -m children.fork_busy_child <case> <children>`. Each forked child does one thing and
reports; one that has not reported within CHILD_BOUND seconds is killed and counted as hung.
The last line of the output is JSON: {"children": n, "hung": h, "failed": [what failed children said]}.

- kit_buffers: a thread feeds kit frames with flex data into a started parser, so workers append
  to the sensor buffers all the time; each child takes rows out of them.
- handed_records: a thread's call logs a record whose handler sleeps while the fork lands; each
  child then waits for a record that a worker of its own makes.
- released_references: a thread releases references off the interpreter lock all the time, as
  workers let go of what calls held; each child releases one the same way, then takes the lock
  (which releases what waits). The case ends at the first child that hangs."""
import asyncio
import json
import logging
import os
import sys
import threading
import time

if sys.argv[1] == "handed_records":
    # Before the import: a logger the module first meets disabled stays so for its records.
    logging.getLogger("vexa_device_sdk").setLevel(logging.DEBUG)

import vexa_device_sdk as sdk  # noqa: E402
from vexa_device_sdk import orvik, tutel  # noqa: E402
from sim_kit import APP, SENSOR, kit_frame, load_pb2  # noqa: E402
from children.child_pipe import answer_within, fork_answering  # noqa: E402
from support.log_support import Records  # noqa: E402

CHILD_BOUND = 20
FEEDERS = 3


def in_child(task, children):
    hung, failed = 0, []
    for _ in range(children):
        received = answer_within(*fork_answering(task), CHILD_BOUND)
        if received is None:
            hung += 1
        elif json.loads(received or b"null") is not True:
            failed.append(received.decode())
    return {"children": children, "hung": hung, "failed": failed[:3]}


def kit_buffers(children):
    pb2 = load_pb2()[0]
    message = pb2.SensorApp()
    message.flex_data.seq_num = 1
    frames = kit_frame(message.SerializeToString(), SENSOR, APP) * 50
    # One dispatch task per parser: several append to the buffers at once, from several workers.
    parsers = [sdk.MessageParser(f"busy{i}", sdk.MsgType.Tutel) for i in range(FEEDERS)]

    async def start():
        for parser in parsers:
            await parser.start_message_stream()
    asyncio.run(start())
    stop = threading.Event()

    # Each feeder rests a moment between its batches, which keep the workers busy meanwhile: three
    # threads that never rest took two crowded cores whole, and the children forked meanwhile
    # (and other processes) were seen not to run for minutes.
    def feed(parser):
        while not stop.wait(0.001):
            parser.receive_data(frames)
    for parser in parsers:
        threading.Thread(target=feed, args=(parser,), daemon=True).start()
    deadline = time.monotonic() + 30
    while not tutel.get_flex_buffer(1, False) and time.monotonic() < deadline:
        time.sleep(0.01)

    def take():
        tutel.get_flex_buffer(1000, True)
        return True
    try:
        return in_child(take, children)
    finally:
        stop.set()


class Slow(Records):
    """Sleeps on the records of `get_bytes`, so a fork lands while one is handed over."""

    def __init__(self):
        super().__init__(fields=("message",))
        self.sleeping = threading.Event()

    def emit(self, record):
        if record.getMessage() == "data len: 108" and threading.current_thread() is not threading.main_thread():
            self.sleeping.set()
            time.sleep(0.3)
        super().emit(record)


def handed_records(children):
    handler = Slow()
    logging.getLogger("vexa_device_sdk").addHandler(handler)
    master, slave = os.openpty()
    path = os.ttyname(slave)

    def worker_record():
        """A call whose retries a worker logs; True once one of its records has arrived."""
        handler.clear()
        client = orvik.PyModbusClient(path, 115200, 1)

        def retried():
            return handler.wait(lambda records: any(", retry " in message for message, in records), 10)

        async def call():
            task = asyncio.ensure_future(client.get_voltage(1))
            arrived = await asyncio.to_thread(retried)
            task.cancel()
            return arrived
        return asyncio.run(call())

    def each():
        handler.sleeping.clear()
        t = threading.Thread(target=sdk.get_bytes)
        t.start()
        assert handler.sleeping.wait(10), "the thread's record never reached the handler"
        return t

    results = {"children": 0, "hung": 0, "failed": []}
    for _ in range(children):
        t = each()
        r = in_child(worker_record, 1)
        t.join()
        for k in ("children", "hung"):
            results[k] += r[k]
        results["failed"] += r["failed"]
    return results


def released_references(children):
    import vexa_bridge_probe as probe

    def release():
        probe.release_a_reference_off_the_lock()
        probe.finalizing()  # an entry point: it releases what waits
        return True

    probe.release_references_meanwhile()
    results = {"children": 0, "hung": 0, "failed": []}
    try:
        for _ in range(children):
            r = in_child(release, 1)
            for k in ("children", "hung"):
                results[k] += r[k]
            results["failed"] += r["failed"]
            if r["hung"]:
                break
            probe.finalizing()  # releases what the thread queued meanwhile
    finally:
        probe.stop_releasing()
    return results


if __name__ == "__main__":
    case, count = sys.argv[1], int(sys.argv[2])
    cases = {"kit_buffers": kit_buffers, "handed_records": handed_records, "released_references": released_references}
    print(json.dumps(cases[case](count)))
