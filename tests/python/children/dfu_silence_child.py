"""The process of the upgrade test with a hand that falls silent, run as
`python -m children.dfu_silence_child <firmware file>` with the silence limit shortened through the
environment for it alone: every record is kept from before the module's import; an upgrade of a
second-generation hand that answers everything, then one of a hand that answers three requests.
Last, the states each upgrade reported, the last upgrade request of the silent hand (command and
code) and the records (logger, level name, text) go out as JSON."""
import asyncio
import json
import sys

from support.log_support import keep

records = keep(fields=("name", "levelname", "message"))
from vexa_device_sdk import orvik  # noqa: E402
from sim_dfu_hand import DfuSimHand  # noqa: E402
from support.wait_support import wait_until  # noqa: E402

PATH = sys.argv[1]


async def run(hand, answers):
    hand.answers = answers
    loop = asyncio.get_running_loop()
    ended = asyncio.Event()
    states = []

    def state(slave, s):
        states.append(s)
        if s in (4, 5):
            loop.call_soon_threadsafe(ended.set)
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    await client.start_dfu(1, PATH, 0, state, lambda slave, p: None)
    await asyncio.wait_for(ended.wait(), 60)
    return states


orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
with DfuSimHand(generation="v2") as hand:
    whole = asyncio.run(run(hand, None))
with DfuSimHand(generation="v2") as hand:
    silent = asyncio.run(run(hand, 3))
    # The Exit Upgrade is written before the report; the hand may read it a moment later.
    wait_until(lambda: hand.upgrade_requests[-1][0] == 0xF4, "the Exit Upgrade")
    last = hand.upgrade_requests[-1]
# Records reach the interpreter's logging on a line of their own, which may still carry the last
# ones after the callable has heard Aborted.
wait_until(lambda: any(entry[2] == "DFU state: Aborted" for entry in records.list()), "the Aborted record")
print(json.dumps({"whole": whole, "silent": silent, "last": [last[0], last[1].get("code")],
                  "records": records.list()}))
