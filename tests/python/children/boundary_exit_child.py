"""A process that ends while one of its threads is inside the module, run as
`python -m children.boundary_exit_child <scenario> <argument>`. It prints "returning" once the
work it ends beside is under way; the parent judges how the process ended."""
import asyncio
import logging
import sys
import threading
import time

if sys.argv[1] == "get_bytes":
    # Before the import: a logger the module first meets disabled stays so for its records.
    logging.basicConfig(filename=sys.argv[2], level=logging.INFO)

if sys.argv[1] == "peer_ends_in_exit":
    # Before the module's import: exit() runs its steps in the reverse order of their making, so
    # this one runs once the module's static objects are destroyed.
    import vexa_bridge_probe
    vexa_bridge_probe.end_connection_in_exit(int(sys.argv[2]))

import vexa_device_sdk as sdk  # noqa: E402
from vexa_device_sdk import orvik  # noqa: E402

from support.wait_support import WAIT  # noqa: E402

under_way = threading.Event()


def loop_in_daemon(call):
    def run():
        for n in range(1_000_000_000):
            call()
            if n == 20:
                under_way.set()
    threading.Thread(target=run, daemon=True).start()
    assert under_way.wait(WAIT), "the daemon thread made no calls"


def get_bytes(log_file):
    """A daemon thread whose calls log, each record written to a file by Python's logging."""
    loop_in_daemon(sdk.get_bytes)


def slow_index(_):
    """A daemon thread whose calls run Python code that lets the interpreter lock go."""
    class Slow:
        def __index__(self):
            time.sleep(0.001)
            return 1
    loop_in_daemon(lambda: orvik.TurboConfig(Slow(), 2))


def dropped_with_del(kind):
    """A daemon thread building records from a sequence whose every item is a fresh object with a
    __del__ (one that sleeps, or one of plain bytecode): the module drops the last reference."""
    class Dying(int):
        def __del__(self):
            if kind == "sleep":
                time.sleep(0.0001)
            else:
                sum(range(200))

    class Items:
        def __len__(self):
            return 10

        def __getitem__(self, i):
            if i >= 10:
                raise IndexError(i)
            return Dying(i)

    items = Items()
    loop_in_daemon(lambda: orvik.TouchRawData(items, items, items, items, items))


def settled_with_del(_):
    """A daemon thread running an asyncio loop whose module futures are being settled, each with
    an error made as it is settled, while every allocation runs a collection that finalizes a
    cycle whose __del__ lets the interpreter lock go."""
    import gc

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            time.sleep(0.0001)

    def more_garbage(phase, info):
        if phase == "stop":
            Cycle()

    async def failing_open():
        try:
            await orvik.modbus_open("/dev/vexa-no-such-port", orvik.Baudrate.Baud115200, 1)
        except RuntimeError:
            pass

    async def calls():
        gc.set_threshold(1)
        gc.callbacks.append(more_garbage)
        for n in range(1_000_000_000):
            await asyncio.gather(*(failing_open() for _ in range(8)))
            if n == 20:
                under_way.set()

    threading.Thread(target=lambda: asyncio.run(calls()), daemon=True).start()
    assert under_way.wait(WAIT), "the daemon thread made no calls"


def long_callback(seconds):
    """A message callback on a worker that goes on for `seconds` after the main thread returns."""
    from support.kit_frames import dongle_app, load_pb2

    def callback(device_id, message):
        under_way.set()
        end = time.monotonic() + float(seconds)
        while time.monotonic() < end:
            time.sleep(0.01)
        print("callback finished", flush=True)

    sdk.set_msg_resp_callback(callback)
    parser = sdk.MessageParser("dev", sdk.MsgType.Tutel)

    async def main():
        await parser.start_message_stream()
        parser.receive_data(dongle_app(load_pb2()[0], 1))
        assert await asyncio.to_thread(under_way.wait, WAIT), "the callback never ran"
    asyncio.run(main())


def setter_with_del(name):
    """A daemon thread calling the setter `name` ("module:function") again and again, each time
    with a fresh callable whose __del__ sleeps: the setter drops the one it replaces."""
    module, function = name.split(":")
    owner = sdk
    for child in module.split(".")[1:]:
        owner = getattr(owner, child)
    setter = getattr(owner, function)

    class Dying:
        def __call__(self, *args):
            pass

        def __del__(self):
            time.sleep(0.0001)

    loop_in_daemon(lambda: setter(Dying()))


def peer_ends_in_exit(_):
    """A TCP stream of the module whose peer, in this process, ends the connection only while
    exit() destroys the process's static objects, and then waits up to the argument's
    milliseconds for the module to close its end: a worker still running meets the end of the
    stream there."""
    import os
    import socket

    server = socket.create_server(("127.0.0.1", 0))
    client = sdk.PyTcpClient("127.0.0.1", server.getsockname()[1])

    async def start():
        await client.start_data_stream(sdk.MessageParser("tcp", sdk.MsgType.Tutel))
    asyncio.run(start())
    peer, _ = server.accept()
    # A descriptor of its own: the interpreter's exit closes the socket objects, and with them the
    # connection, before exit() begins.
    vexa_bridge_probe.connection_to_end_in_exit(os.dup(peer.fileno()))
    # Neither is let go at the interpreter's exit: a daemon thread's frame outlives it.
    threading.Thread(target=lambda kept: threading.Event().wait(), args=((client, server, peer),), daemon=True).start()


if __name__ == "__main__":
    globals()[sys.argv[1]](sys.argv[2])
    print("returning", flush=True)
