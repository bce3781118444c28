"""A forked child's answer through a pipe, read within a bound: a child that does not answer in
time is killed, so a hang shows as a missing answer rather than a stuck test."""

import json
import os
import select
import time

from support.wait_support import WaitsToRun


def fork_answering(task, *args):
    """Forks a child that writes `task(*args)` as JSON and exits; its pid and the pipe's read end."""
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(out)
        code = 1
        try:
            os.write(into, json.dumps(task(*args)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(into)
    return pid, out


# How often a child that has not answered is looked at, to tell whether it waited for a processor.
LOOK_EVERY = 0.5


def answer_within(pid, out, bound, reap=True):
    """What the child `pid` writes to `out` until it closes it (bytes), or None when it is late
    (it is killed and reaped then): when it has not answered after running or sleeping for `bound`
    seconds, the time it waited for a processor left out (see WaitsToRun), or within ten times
    that in all. `out` is closed either way; a child that answered is reaped too unless `reap` is
    False (one kept alive past its answer)."""
    start = last = time.monotonic()
    waits = WaitsToRun(pid)
    counted = 0.0
    received = b""
    try:
        while True:
            if counted >= bound or time.monotonic() - start > 10 * bound:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return None
            if not select.select([out], [], [], min(bound - counted, LOOK_EVERY))[0]:
                now = time.monotonic()
                counted += waits.ran_or_slept(now - last)
                last = now
                continue
            chunk = os.read(out, 65536)
            if not chunk:
                break
            received += chunk
    finally:
        os.close(out)
    if reap:
        os.waitpid(pid, 0)
    return received
