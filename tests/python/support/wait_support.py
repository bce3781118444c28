"""Waits for what a test cannot be told of directly, with bounds generous enough for a shared,
loaded machine: they only decide how long a broken test takes to fail."""
import asyncio
import os
import time

WAIT = 60.0
# How long work that goes on by steps may go without one: a step takes a fraction of a second.
STALL = 10.0


def wait_until(condition, what="the condition", timeout=WAIT):
    """Waits, off any loop, until `condition()` holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


async def until(condition, what="the condition", timeout=WAIT):
    """Waits on the running loop until `condition()` holds; the loop and the workers run meanwhile."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


async def while_progressing(awaitable, progress, stalled, stall=STALL):
    """Awaits `awaitable` for as long as it takes, as long as `progress()` (any value that changes
    as the work goes on) keeps changing: once it has stayed the same for `stall` seconds, the
    awaitable is cancelled and the wait fails with `stalled`, the cause as the test names it. For
    work whose length depends on the load but whose every step is short."""
    task = asyncio.ensure_future(awaitable)
    seen, since = progress(), time.monotonic()
    try:
        while not task.done():
            await asyncio.wait({task}, timeout=0.05)
            now = progress()
            if now != seen:
                seen, since = now, time.monotonic()
            elif not task.done() and time.monotonic() - since > stall:
                raise AssertionError(f"{stalled} (nothing moved for {stall:.0f} s)")
    finally:
        if not task.done():
            task.cancel()
            await asyncio.wait({task}, timeout=stall)
    return task.result()


class WaitsToRun:
    """Whether a process has been waiting for a processor since the last look: a thread of it is
    runnable, and the process was given no processor time meanwhile. A crowded machine can leave a
    new process unscheduled for many seconds (seen: a forked child that had not run once in 20
    s); a bound on a child's progress leaves such time out. A child that sleeps (blocked on a lock
    that nobody will free) or that spins is not waiting to run, and its time counts."""

    def __init__(self, pid):
        self.pid = pid
        self.used = self._used()

    def _runnable(self):
        """Whether a thread of the process is runnable (running, or waiting for a processor)."""
        try:
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{tid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "R":
                        return True
        except OSError:  # gone, or going
            pass
        return False

    def _used(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return int(fields[11]) + int(fields[12])  # utime and stime, in clock ticks

    def since_last_look(self):
        # Runnable now, and given no processor time since the last look: none of any stretch counts.
        return self.ran_or_slept(1.0) == 0

    def ran_or_slept(self, elapsed):
        """Of the `elapsed` seconds since the last look, those the process ran or slept: all of
        them when no thread of it is runnable now, else only the processor time it was given."""
        used, before = self._used(), self.used
        self.used = used
        if used is None or before is None or not self._runnable():
            return elapsed
        return (used - before) / os.sysconf("SC_CLK_TCK")
