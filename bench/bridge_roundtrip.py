"""Round trip of an awaitable that crosses to a bridge worker and back, beside
`await asyncio.to_thread(noop)`.

`probe.hop()` (the test-only extension under tests/probe) starts on the calling thread, hands the
rest of its operation to a worker of the bridge runtime, and ends there, so its future is settled
from another thread, as every real call's is. Both run in the same process and loop, interleaved in
rounds: one await at a time, then with 8 awaiting tasks at once (load on the loop and the
workers). The ratio is bridge / to_thread time per await (below 1: the bridge is faster; the goal
is at most 0.5).

An operation that ends within its start (`probe.noop()`, which never leaves the calling thread)
is still settled by the loop; it is timed beside a plain asyncio future that the loop settles with
`call_soon`, the least any awaitable settled by the loop costs.

Beside them, one at a time, the floor: bench/bare_hop.cpp hands a job from a thread waiting as a
loop waits (epoll on an eventfd) to a thread waiting as a worker waits (a condition variable) and
back, with no Python at all. Any round trip through another thread pays those two wake-ups, so
floor / to_thread is the least ratio any bridge can reach on this machine at this load; the time
above the floor is compared too.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/bridge_roundtrip.py [awaits per round]
"""
import asyncio
import os
import statistics
import subprocess
import sys
import time

import vexa_bridge_probe as probe

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_helper import build_helper  # noqa: E402

CONCURRENT = 8


def noop():
    return None


def bridge_call():
    return probe.hop()


def to_thread_call():
    return asyncio.to_thread(noop)


async def timed(n, call, tasks):
    """Seconds per await of `call`, `n` awaits shared by `tasks` tasks awaiting one after another."""
    async def task(k):
        for _ in range(k):
            await call()

    t = time.perf_counter()
    await asyncio.gather(*(task(n // tasks) for _ in range(tasks)))
    return (time.perf_counter() - t) / (n // tasks * tasks)


def bare_hop(binary, n):
    """Microseconds per round trip of the two-wake-up floor (bench/bare_hop.cpp)."""
    return float(subprocess.run([binary, str(n)], check=True, capture_output=True, text=True).stdout)


def settled_soon():
    future = asyncio.get_running_loop().create_future()
    future.get_loop().call_soon(future.set_result, None)
    return future


async def ended_at_once(n, rounds):
    await timed(200, probe.noop, 1)
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(await timed(n, probe.noop, 1) * 1e6)
        theirs.append(await timed(n, settled_soon, 1) * 1e6)
    print("ended within its start, one at a time:")
    print(f"  noop      median {statistics.median(ours):8.2f} us per await")
    print(f"  future    median {statistics.median(theirs):8.2f} us per await (settled with call_soon)")
    print(f"  ratio noop/future: median {statistics.median(a / b for a, b in zip(ours, theirs)):.2f}")


async def main(n, rounds):
    floor_binary = build_helper("bare_hop")
    for tasks in (1, CONCURRENT):
        await timed(200, bridge_call, tasks)
        await timed(200, to_thread_call, tasks)
        ratios, ours, theirs, floors, floor_ratios, above = [], [], [], [], [], []
        for _ in range(rounds):
            b = await timed(n, bridge_call, tasks)
            t = await timed(n, to_thread_call, tasks)
            ours.append(b * 1e6)
            theirs.append(t * 1e6)
            ratios.append(b / t)
            if tasks == 1:
                f = bare_hop(floor_binary, n)
                floors.append(f)
                floor_ratios.append(f / theirs[-1])
                above.append((ours[-1] - f) / (theirs[-1] - f))
        label = "one at a time" if tasks == 1 else f"{tasks} tasks at once"
        print(f"{label}:")
        print(f"  bridge    median {statistics.median(ours):8.2f} us per await")
        print(f"  to_thread median {statistics.median(theirs):8.2f} us per await")
        if floors:
            print(f"  bare hop  median {statistics.median(floors):8.2f} us per round trip (two wake-ups, no Python)")
        print(f"  ratio bridge/to_thread: median {statistics.median(ratios):.2f} "
              f"(min {min(ratios):.2f}, max {max(ratios):.2f}; goal at most 0.5)")
        if floors:
            print(f"  per round, medians: floor/to_thread {statistics.median(floor_ratios):.2f} (the least any bridge "
                  f"can reach here); time above the floor, bridge/to_thread {statistics.median(above):.2f}")


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    asyncio.run(main(n, 7))
    asyncio.run(ended_at_once(n, 7))
