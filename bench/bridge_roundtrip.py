"""Round trip of a no-op awaitable through the bridge, beside `await asyncio.to_thread(noop)`.

Both run in the same process and loop, interleaved in rounds; the ratio is to_thread / bridge
(above 1: the bridge is faster).
"""
import asyncio
import statistics
import sys
import time

import vexa_bridge_probe as probe


def noop():
    return None


async def bridge_round(n):
    t = time.perf_counter()
    for _ in range(n):
        await probe.noop()
    return time.perf_counter() - t


async def to_thread_round(n):
    t = time.perf_counter()
    for _ in range(n):
        await asyncio.to_thread(noop)
    return time.perf_counter() - t


async def main(n, rounds):
    await bridge_round(200)
    await to_thread_round(200)
    ratios, ours, theirs = [], [], []
    for _ in range(rounds):
        b = await bridge_round(n)
        t = await to_thread_round(n)
        ours.append(b / n * 1e6)
        theirs.append(t / n * 1e6)
        ratios.append(t / b)
    print(f"bridge    median {statistics.median(ours):8.2f} us per await")
    print(f"to_thread median {statistics.median(theirs):8.2f} us per await")
    print(f"ratio to_thread/bridge: median {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    asyncio.run(main(n, 7))
