"""A process whose main returns while a slow callable has a backlog, run as
`python -m children.backlog_exit_child <kind> <seconds>`: kind "serial" (a serial stream with 20
messages waiting for a message callable) or "dfu" (an upgrade whose progress callable falls
behind its reports). Each call of the callable takes `seconds`.

It prints one line per callable started ("started before" or "started after", by whether the exit
had begun) and, last, "exit hook took <seconds>": how long from the start of the exit (a hook of
its own that runs just before the SDK's) until the SDK's hook had returned (one registered before
the import, which runs just after it)."""
import asyncio
import atexit
import os
import sys
import threading
import time
import tty

exit_began = None


def after_the_sdks_hook():
    print(f"exit hook took {time.monotonic() - exit_began:.3f}", flush=True)


atexit.register(after_the_sdks_hook)  # before the import: runs after the SDK's own hook

import vexa_device_sdk as sdk  # noqa: E402
from vexa_device_sdk import orvik  # noqa: E402

from support.kit_frames import dongle_app, load_pb2  # noqa: E402
from support.wait_support import WAIT  # noqa: E402


def exit_begins():
    global exit_began
    exit_began = time.monotonic()


atexit.register(exit_begins)  # after the import: runs before the SDK's own hook

kind, seconds = sys.argv[1], float(sys.argv[2])
under_way = threading.Event()


def slow(*args):
    print("started after" if exit_began is not None else "started before", flush=True)
    under_way.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.01)


async def serial():
    master, slave = os.openpty()
    tty.setraw(slave)
    sdk.set_msg_resp_callback(slow)
    stream = sdk.PySerialStream(os.ttyname(slave), 115200)
    await stream.start_data_stream(sdk.MessageParser("serial", sdk.MsgType.Tutel))
    pb2 = load_pb2()[0]
    os.write(master, b"".join(dongle_app(pb2, i) for i in range(1, 21)))
    assert await asyncio.to_thread(under_way.wait, WAIT), "the callable never ran"


async def dfu():
    from sim_dfu_hand import DfuSimHand
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    hand = DfuSimHand(generation="v2", slave_id=2)
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 2)
    image = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vexa-backlog-image-{os.getpid()}.bin")
    with open(image, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(64 * 1024)))
    atexit.register(os.unlink, image)
    await client.start_dfu(2, image, 0, lambda slave, state: None, slow)
    assert await asyncio.to_thread(under_way.wait, WAIT), "the callable never ran"
    # Every report made by the time the hand has the whole image: they wait behind the callable.
    assert await asyncio.to_thread(hand.finished.wait, WAIT), "the upgrade never ended"


asyncio.run({"serial": serial, "dfu": dfu}[kind]())
