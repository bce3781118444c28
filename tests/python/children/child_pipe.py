"""A forked child's answer through a pipe, read within a bound: a child that does not answer in
time is killed, so a hang shows as a missing answer rather than a stuck test."""

import json
import os
import select
import time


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


def answer_within(pid, out, bound, reap=True):
    """What the child `pid` writes to `out` until it closes it (bytes), or None when it is late
    (it is killed and reaped then). `out` is closed either way; a child that answered is reaped
    too unless `reap` is False (one kept alive past its answer)."""
    deadline = time.monotonic() + bound
    received = b""
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return None
            chunk = os.read(out, 65536)
            if not chunk:
                break
            received += chunk
    finally:
        os.close(out)
    if reap:
        os.waitpid(pid, 0)
    return received
