"""Shared helpers of the hand-client tests: the simulated hand, firmware selection, traffic."""
import asyncio
import contextlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "tests", "sim")
if SIM not in sys.path:
    sys.path.insert(0, SIM)

from sim_hand import SimHand, text_registers  # noqa: E402,F401
from vexa_device_sdk import orvik  # noqa: E402

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
FW = orvik.OrvikFirmwareType
MODBUS_TYPES = [FW.V1Standard, FW.V1Touch, FW.V2Standard]


@contextlib.contextmanager
def firmware(fw_type):
    """Selects `fw_type` for the process; the default (V1Touch) comes back afterwards."""
    orvik.init_config(fw_type)
    try:
        yield
    finally:
        orvik.init_config(FW.V1Touch)


def generation_of(fw_type):
    return "v2" if fw_type == FW.V2Standard else "v1"


def traffic(hand):
    """(function, address, count, values) of every request the hand saw, oldest first."""
    return [(r.function, r.address, r.count, r.values) for r in hand.requests]


async def until(condition, timeout=10.0):
    """Polls `condition` on the loop until it holds; fails after `timeout` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        if loop.time() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(0.005)


def log_script(body, generation="v1"):
    """A script that records every log record, runs `body` (async, with `hand` and `client`) and
    prints the records as JSON on its last line."""
    import textwrap
    return "\n".join([
        "import asyncio, json, logging, sys",
        f"sys.path.insert(0, {SIM!r})",
        "records = []",
        "class Keep(logging.Handler):",
        "    def emit(self, record):",
        "        records.append((record.name, record.levelname, record.getMessage()))",
        "logging.basicConfig(level=logging.DEBUG, handlers=[Keep()])",
        "from vexa_device_sdk import orvik",
        "from sim_hand import SimHand",
        "async def body(hand, client):",
        textwrap.indent(textwrap.dedent(body), "    "),
        f"with SimHand(generation={generation!r}) as hand:",
        "    client = orvik.PyModbusClient(hand.port, 115200, 1)",
        "    asyncio.run(body(hand, client))",
        "print(json.dumps(records))",
    ])
