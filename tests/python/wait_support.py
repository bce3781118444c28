"""Waits for what a test cannot be told of directly, with bounds generous enough for a shared,
loaded machine: they only decide how long a broken test takes to fail."""
import asyncio
import time

WAIT = 60.0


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
