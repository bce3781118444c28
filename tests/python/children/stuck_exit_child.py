"""A process whose main returns while user code that the SDK runs never returns, run as
`python -m children.stuck_exit_child <kind>`: kind "handler" (a logging handler holds a record of
a worker for ever) or "callable" (a message callable never returns). Prints "stuck" once that user
code is inside, and "exiting" from an exit hook that runs just before the SDK's: the exit then
waits for that code, as for a running thread, until Ctrl-C ends the wait."""
import asyncio
import atexit
import logging
import signal
import sys
import threading

import vexa_device_sdk as sdk
from vexa_device_sdk import orvik

from support.kit_frames import dongle_app, load_pb2
from support.wait_support import WAIT

NO_PORT = "/dev/vexa-no-such-port"
# As an interactive program has it, whatever the process that started this one ignores.
signal.signal(signal.SIGINT, signal.default_int_handler)
atexit.register(print, "exiting", flush=True)  # after the import: runs before the SDK's own hook
inside = threading.Event()


def for_ever(*args):
    inside.set()
    threading.Event().wait()


class Stuck(logging.Handler):
    def emit(self, record):
        if threading.current_thread() is not threading.main_thread():
            for_ever()


async def handler():
    logging.getLogger("vexa_device_sdk").addHandler(Stuck())
    try:
        await orvik.modbus_open(NO_PORT, orvik.Baudrate.Baud115200, 1)
    except RuntimeError:
        pass


async def callable_():
    sdk.set_msg_resp_callback(for_ever)
    parser = sdk.MessageParser("stuck", sdk.MsgType.Tutel)
    await parser.start_message_stream()
    parser.receive_data(dongle_app(load_pb2()[0], 1))


asyncio.run({"handler": handler, "callable": callable_}[sys.argv[1]]())
assert inside.wait(WAIT), "the user code never ran"
print("stuck", flush=True)
