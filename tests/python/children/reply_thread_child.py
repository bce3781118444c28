"""The process of the test of which thread logs a call's records, run as
`python -m children.reply_thread_child <loop class>`: get_device_info three times on a simulated
first-generation hand, in a loop of the class named (one of LOOPS); then, as JSON, how many of its
per-reply records there were and how many came from the loop's own thread."""
import asyncio
import json
import sys
import threading

from support.log_support import keep

records = keep(fields=("message", "thread"))
from vexa_device_sdk import orvik  # noqa: E402
from sim_hand import SimHand  # noqa: E402
from support.loop_support import LoopWithoutReaders  # noqa: E402

LOOPS = {"asyncio.SelectorEventLoop": asyncio.SelectorEventLoop, "LoopWithoutReaders": LoopWithoutReaders}
PER_REPLY = ("sku: ", "SN: ", "Firmware version: ")


async def body(client):
    for _ in range(3):
        await client.get_device_info(1)
    return threading.get_ident()


with SimHand(generation="v1") as hand:
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    loop = LOOPS[sys.argv[1]]()
    try:
        caller = loop.run_until_complete(body(client))
    finally:
        loop.close()
# A worker's records reach logging on their own line, a moment after the call that made them.
records.wait(lambda got: sum(m.startswith(PER_REPLY) for m, _ in got) >= 9)
threads = [thread for message, thread in records.list() if message.startswith(PER_REPLY)]
print(json.dumps([len(threads), sum(t == caller for t in threads)]))
