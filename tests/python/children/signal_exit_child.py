"""A program whose SIGTERM handler calls sys.exit(143), run as `python -m children.signal_exit_child
<seed>`: 64 tasks write to a serial port again and again; once the writes flow, a thread of its own
sends the signal at a moment drawn from the seed. The program must end with 143."""
import asyncio
import os
import random
import signal
import sys
import threading
import time

import vexa_device_sdk as sdk

from support.port_support import Pty
from support.wait_support import WAIT

signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
rng = random.Random(int(sys.argv[1]))
writes = 0


def drain(fd):
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


async def writer(stream):
    global writes
    while True:
        await stream.write_data(b"\x01" * 16)
        writes += 1


async def main():
    pty = Pty()
    threading.Thread(target=drain, args=(pty.master,), daemon=True).start()
    stream = sdk.PySerialStream(pty.path, 115200)
    await stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel))
    tasks = [asyncio.ensure_future(writer(stream)) for _ in range(64)]
    deadline = time.monotonic() + WAIT
    while writes < 256:
        assert time.monotonic() < deadline, "the writes never flowed"
        await asyncio.sleep(0.001)
    print("writes flow", flush=True)

    def signal_later():
        time.sleep(rng.uniform(0, 0.05))
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=signal_later, daemon=True).start()
    await asyncio.gather(*tasks)


asyncio.run(main())
