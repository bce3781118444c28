"""Forks while a worker's log record is held by a handler, run as
`python -m children.fork_exit_child`. The child runs its exit hooks and prints, as the last line,
how long they took: the records still on their way at the fork are the parent's to deliver, and
the child's exit must not wait for them."""
import asyncio
import atexit
import json
import logging
import os
import threading
import time

# Before the import: a logger the module first meets disabled stays so for its records.
logging.getLogger("vexa_device_sdk").setLevel(logging.DEBUG)

from vexa_device_sdk import orvik  # noqa: E402

holding, release = threading.Event(), threading.Event()


class Holding(logging.Handler):
    """Holds the first record of a timed-out attempt, which a worker makes, until released."""

    def emit(self, record):
        if ", retry " in record.getMessage() and not holding.is_set():
            holding.set()
            release.wait(60)


def main():
    logging.getLogger("vexa_device_sdk").addHandler(Holding())
    _, slave = os.openpty()  # nothing answers: each attempt ends in a worker's record
    client = orvik.PyModbusClient(os.ttyname(slave), 115200, 1)

    async def call():
        try:
            await client.get_voltage(1)
        except RuntimeError:
            pass

    caller = threading.Thread(target=lambda: asyncio.run(call()))
    caller.start()
    assert holding.wait(30), "no record of a timed-out attempt reached the handler"
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:
        started = time.monotonic()
        atexit._run_exitfuncs()
        os.write(into, json.dumps(time.monotonic() - started).encode())
        os._exit(0)
    os.close(into)
    took = json.loads(os.read(out, 100))
    os.waitpid(pid, 0)
    release.set()
    caller.join()
    print(json.dumps({"exit_hooks_took": took}))


if __name__ == "__main__":
    main()
