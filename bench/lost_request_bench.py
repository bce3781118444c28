"""What a hand that loses one request in ten costs the call after the one that lost it, for one
build of the module or two side by side (say, a change beside the build it changes).

    /usr/bin/python3 bench/lost_request_bench.py [--build DIR]... [--calls N] [--rounds R]

Each build runs in a child process of its own, against a simulated hand (tests/sim) of its own at
115200 bit/s; rounds alternate between the builds so they see the same machine load. A child
reads the motor positions N times, one call after the other; before each call the hand is told,
one time in ten (a generator seeded alike for every build), to leave the next request unanswered.
That call times out on its first attempt, settles and asks again, and since it wrote its request
twice the call after it first hears the line out for the lateness it showed and a guard time.

Printed per build: the median of the calls that follow a call that lost its request, of those
that follow a clean one, and their difference, which is what the lost request costs the next
call; with two builds, the ratio of their medians of the calls after a loss.
"""
import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
LOSS = 0.1


async def child(calls, seed):
    from vexa_device_sdk import orvik
    from sim_hand import SimHand

    rng = random.Random(seed)
    after_loss, after_clean = [], []
    with SimHand(generation="v1") as hand:
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        lost_before = False
        for _ in range(calls):
            lost = rng.random() < LOSS
            if lost:
                hand.fault("silent", count=1)
            t = time.perf_counter()
            await client.get_finger_positions(1)
            took = time.perf_counter() - t
            (after_loss if lost_before else after_clean).append(took)
            lost_before = lost
        await orvik.modbus_close(client)
    print(json.dumps({"after_loss": after_loss, "after_clean": after_clean}))


def run_child(build, calls, seed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build, "python"), os.path.join(ROOT, "tests", "sim")]))
    out = subprocess.run([sys.executable, __file__, "--child", "--calls", str(calls), "--seed", str(seed)], env=env,
                         capture_output=True, text=True, check=True, timeout=600)
    return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build directory (default: ./build)")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=10)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        asyncio.run(child(args.calls, args.seed))
        return
    builds = args.build or [os.path.join(ROOT, "build")]
    seen = {build: {"after_loss": [], "after_clean": []} for build in builds}
    for r in range(args.rounds):
        for build in builds:
            got = run_child(build, args.calls, args.seed + r)
            for key in got:
                seen[build][key] += got[key]
    medians = {}
    for build in builds:
        loss = statistics.median(seen[build]["after_loss"])
        clean = statistics.median(seen[build]["after_clean"])
        medians[build] = loss
        print(f"{build}: after a lost request {loss * 1000:.1f} ms (n={len(seen[build]['after_loss'])}), "
              f"after a clean call {clean * 1000:.1f} ms (n={len(seen[build]['after_clean'])}), "
              f"the loss costs the next call {(loss - clean) * 1000:.1f} ms")
    if len(builds) == 2:
        first, second = builds
        print(f"after a lost request, {second} / {first}: {medians[second] / medians[first]:.3f}")


if __name__ == "__main__":
    main()
