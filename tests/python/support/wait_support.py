"""Waits for what a test cannot be told of directly, with bounds generous enough for a shared,
loaded machine: they only decide how long a broken test takes to fail."""
import asyncio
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
