"""The process of the bridge's exit test, run as `python -m children.pending_exit_child`: a loop that has
settled 200 operations and ends with 50 others (lock holds) still pending; the interpreter then
exits with them in flight. Prints "done" once the loop has ended."""
import asyncio

import vexa_bridge_probe as probe


async def main():
    holds = [asyncio.ensure_future(probe.hold_lock(100_000)) for _ in range(50)]
    values = [asyncio.ensure_future(probe.value(i, 5)) for i in range(200)]
    assert await asyncio.wait_for(asyncio.gather(*values), 60) == list(range(200))
    assert not any(h.done() for h in holds)


loop = asyncio.new_event_loop()
loop.run_until_complete(main())
print("done")
