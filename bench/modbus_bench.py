"""Register reads through PyModbusClient beside python3-pymodbus's asyncio client, against the
same fast slave (bench/modbus_fast_slave.cpp) in the same run, and the SDK's own overhead.

    PYTHONPATH=build/python /usr/bin/python3 bench/modbus_bench.py [--calls N] [--rounds R]

Each client has its own pseudo-terminal of one slave process; rounds alternate between the
clients so both see the same machine load. Two loads are measured: `get_motor_status` (24 input
registers from 2000) against pymodbus reading the same 24 registers, and `get_finger_positions`
(6 registers) against pymodbus reading those 6. Calls are awaited one after the other.

A pseudo-terminal moves bytes without the line's delay, so the time of a call on it is what the
software adds around the wire; it is reported as a share of the wire time the same request and
reply take at 115200 bit/s (10 bits per byte: start, 8 data, stop).

The floor under both clients is printed too: the same request written and its reply read with
blocking os.write/os.read on a third pseudo-terminal of the slave, no Modbus stack at all. No
client can be quicker than that floor, so it bounds the ratio either client can reach.

Last, the time a call takes to fail against a slave that never answers (a pseudo-terminal nobody
reads), beside the least it can take: three attempts, each limited to 50 ms plus the wire time of
its request and reply at 11 bits a character, and before the second and the third the guard time
the line must stay silent after an attempt that got no reply (the port's 100 ms read time-out plus
the wire time of a 256-byte frame).

Finally, many clients in one event loop (--clients, default 8): each client has a slave process of its
own, and all of them read `get_motor_status` (pymodbus: the same 24 registers) one call after the
other, concurrently, for --seconds. Printed per side: total calls per second with one client and
with all of them, their ratio, and the process's CPU time per call (every thread of it: the
workers' share counts too); then the SDK's total with all clients beside pymodbus's. Beside
them, the floor: bench/modbus_bare_clients.cpp makes the same reads with blocking calls, one
thread per port and no Modbus stack, through one port and through as many as there are clients;
how much its total grows from one port to all of them is what the pseudo-terminals and the
machine allow with no client code at all. Rounds alternate between the six runs.
"""
import argparse
import asyncio
import logging
import os
import statistics
import subprocess
import sys
import time
import tty

from vexa_device_sdk import orvik

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import frame  # noqa: E402
from native_helper import build_helper  # noqa: E402

BAUD = 115200


def attempt_limit_seconds(count):
    return 0.050 + (8 + 5 + 2 * count) * 11 / BAUD


GUARD_SECONDS = 0.100 + 256 * 11 / BAUD


async def time_to_fail(rounds):
    """Median seconds a get_finger_positions call takes to fail on a line nobody answers."""
    master, slave = os.openpty()
    try:
        tty.setraw(slave)
        client = orvik.PyModbusClient(os.ttyname(slave), BAUD, 1)
        times = []
        for _ in range(rounds):
            # The line has been silent for longer than a guard time: each call starts settled.
            await asyncio.sleep(GUARD_SECONDS)
            t = time.perf_counter()
            try:
                await client.get_finger_positions(1)
            except RuntimeError as e:
                assert str(e).endswith("failed after 3 attempts"), e
            else:
                raise AssertionError("a silent slave answered")
            times.append(time.perf_counter() - t)
            os.read(master, 4096)  # the three requests, never answered
        await orvik.modbus_close(client)
        return statistics.median(times)
    finally:
        os.close(master)
        os.close(slave)


def wire_seconds(count):
    request, reply = 8, 5 + 2 * count
    return (request + reply) * 10 / BAUD


def bare_round_trip(port, count, n):
    """Seconds per request and reply of `count` input registers from 2000, with plain blocking
    reads and writes on the pseudo-terminal."""
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        request = frame(bytes([1, 4, 2000 >> 8, 2000 & 0xFF, 0, count]))
        size = 5 + 2 * count
        t = time.perf_counter()
        for _ in range(n):
            os.write(fd, request)
            got = b""
            while len(got) < size:
                got += os.read(fd, 256)
        return (time.perf_counter() - t) / n
    finally:
        os.close(fd)


async def timed(n, call):
    t = time.perf_counter()
    for _ in range(n):
        await call()
    return (time.perf_counter() - t) / n


def start_slaves(count):
    """`count` slave processes of one pseudo-terminal each; returns (processes, ports)."""
    procs = [subprocess.Popen([build_helper("modbus_fast_slave"), "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
             for _ in range(count)]
    return procs, [p.stdout.readline().strip() for p in procs]


def stop_slaves(procs):
    for p in procs:
        p.stdin.close()
    for p in procs:
        p.wait(timeout=5)


async def concurrent_calls(calls, seconds):
    """Every call of `calls` (one per client) awaited one after the other, all clients at once,
    until `seconds` have passed; returns (calls per second, process CPU seconds per call)."""
    done = 0
    stop = time.perf_counter() + seconds

    async def client(call):
        nonlocal done
        while time.perf_counter() < stop:
            await call()
            done += 1

    t, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(client(c) for c in calls))
    elapsed, used = time.perf_counter() - t, time.process_time() - cpu
    return done / elapsed, used / done


async def many_clients(count, seconds, rounds):
    from pymodbus.client import AsyncModbusSerialClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer

    procs, ports = start_slaves(3 * count)
    bare_ports = ports[2 * count:]

    async def bare(paths):
        # Blocking round trips, one thread per port, in a process of their own: the floor.
        helper = await asyncio.create_subprocess_exec(build_helper("modbus_bare_clients"), str(seconds), *paths,
                                                      stdout=asyncio.subprocess.PIPE)
        out, _ = await helper.communicate()
        assert helper.returncode == 0, "the bare clients failed"
        rate, cpu = out.split()
        return float(rate), float(cpu)

    try:
        ours = [orvik.PyModbusClient(port, BAUD, 1) for port in ports[:count]]
        theirs = [AsyncModbusSerialClient(port, framer=ModbusRtuFramer, baudrate=BAUD, timeout=1)
                  for port in ports[count:2 * count]]
        for c in theirs:
            await c.connect()

        def pm_call(c):
            async def call():
                reply = await c.read_input_registers(2000, 24, slave=1)
                assert not reply.isError() and len(reply.registers) == 24
            return call

        runs = {
            "sdk 1": [lambda: ours[0].get_motor_status(1)],
            f"sdk {count}": [(lambda c: lambda: c.get_motor_status(1))(c) for c in ours],
            "pymodbus 1": [pm_call(theirs[0])],
            f"pymodbus {count}": [pm_call(c) for c in theirs],
        }
        for calls in runs.values():
            await concurrent_calls(calls, 0.2)
        results = {name: [] for name in list(runs) + ["bare 1", f"bare {count}"]}
        for _ in range(rounds):
            for name, calls in runs.items():
                results[name].append(await concurrent_calls(calls, seconds))
            results["bare 1"].append(await bare(bare_ports[:1]))
            results[f"bare {count}"].append(await bare(bare_ports))
        med = {name: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs))
               for name, rs in results.items()}
        print(f"{count} clients on {count} pseudo-terminals in one event loop, get_motor_status "
              f"(24 registers), {rounds} rounds of {seconds} s, medians:")
        for side in ("sdk", "pymodbus", "bare"):
            one, many = med[f"{side} 1"], med[f"{side} {count}"]
            print(f"  {side:8} 1 client {one[0]:8.0f} calls/s ({one[1] * 1e6:6.1f} us CPU per call), "
                  f"{count} clients {many[0]:8.0f} calls/s ({many[1] * 1e6:6.1f} us CPU per call), "
                  f"ratio {many[0] / one[0]:.2f}")
        print(f"  {count} clients, sdk/pymodbus: {med[f'sdk {count}'][0] / med[f'pymodbus {count}'][0]:.2f} "
              f"(goals: sdk {count}/1 at least 4, sdk/pymodbus at least 2, CPU per call with {count} "
              f"clients no higher than with 1)")
        bare_ratio = med[f"bare {count}"][0] / med["bare 1"][0]
        print(f"  the bare round trip (blocking, one thread per port, no Modbus stack) grows {bare_ratio:.2f} times "
              f"from 1 to {count} ports here, with no client code at all; sdk with {count} clients = "
              f"{med[f'sdk {count}'][0] / med[f'bare {count}'][0]:.2f} of the bare total")
        for c in theirs:
            await c.close()
        for c in ours:
            await orvik.modbus_close(c)
    finally:
        stop_slaves(procs)


async def main(calls, rounds):
    # The silent slave's calls log three Warn records each; the SDK reads a logger's level once.
    logging.getLogger("vexa_device_sdk.modbus.modbus_ctx").setLevel(logging.ERROR)
    from pymodbus.client import AsyncModbusSerialClient
    from pymodbus.framer.rtu_framer import ModbusRtuFramer

    slave = subprocess.Popen([build_helper("modbus_fast_slave"), "3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ours_port, theirs_port, bare_port = (slave.stdout.readline().strip() for _ in range(3))
        ours = orvik.PyModbusClient(ours_port, BAUD, 1)
        theirs = AsyncModbusSerialClient(theirs_port, framer=ModbusRtuFramer, baudrate=BAUD, timeout=1)
        await theirs.connect()

        async def pm_read(count):
            reply = await theirs.read_input_registers(2000, count, slave=1)
            assert not reply.isError() and len(reply.registers) == count

        loads = [
            ("get_motor_status (24 registers)", 24, lambda: ours.get_motor_status(1), lambda: pm_read(24)),
            ("get_finger_positions (6 registers)", 6, lambda: ours.get_finger_positions(1), lambda: pm_read(6)),
        ]
        # Both clients read what the slave serves before anything is timed.
        status = await ours.get_motor_status(1)
        assert list(status.positions) == [208, 209, 210, 211, 212, 213], status.description
        for _, _, a, b in loads:
            await timed(50, a)
            await timed(50, b)

        print(f"{calls} sequential calls per round, {rounds} rounds, medians")
        for name, count, a, b in loads:
            ours_t, theirs_t, bare_t = [], [], []
            for _ in range(rounds):
                ours_t.append(await timed(calls, a))
                theirs_t.append(await timed(calls, b))
                bare_t.append(bare_round_trip(bare_port, count, calls))
            o, t, f = statistics.median(ours_t), statistics.median(theirs_t), statistics.median(bare_t)
            wire = wire_seconds(count)
            print(f"{name}:")
            print(f"  PyModbusClient   {1 / o:9.0f} calls/s  ({o * 1e6:7.1f} us per call)")
            print(f"  pymodbus asyncio {1 / t:9.0f} calls/s  ({t * 1e6:7.1f} us per call)")
            print(f"  bare round trip  {1 / f:9.0f} calls/s  ({f * 1e6:7.1f} us per call, no Modbus stack)")
            print(f"  ratio PyModbusClient/pymodbus: {t / o:.2f}x (the floor allows at most {t / f:.2f}x)")
            print(f"  outside the wire: {o * 1e6:.1f} us per call = {100 * o / wire:.2f} % of the "
                  f"{wire * 1e6:.0f} us wire time at {BAUD} bit/s (pymodbus: {100 * t / wire:.2f} %)")
            print(f"  above the bare round trip: {(o - f) * 1e6:.1f} us per call = {100 * (o - f) / wire:.2f} % "
                  f"of the wire time (pymodbus: {100 * (t - f) / wire:.2f} %)")
            # Per round, the three ran back to back under the same load: their ratios drift less
            # than ratios of medians taken apart.
            speed = statistics.median(ti / oi for oi, ti in zip(ours_t, theirs_t))
            above = statistics.median((oi - fi) / (ti - fi) for oi, ti, fi in zip(ours_t, theirs_t, bare_t))
            print(f"  per round, medians: PyModbusClient/pymodbus {speed:.2f}x (goal at least 1.3x); time above the "
                  f"bare round trip, PyModbusClient/pymodbus {above:.2f} (goal at most 0.5)")
        await theirs.close()
        await orvik.modbus_close(ours)

        failed = await time_to_fail(rounds)
        least = 3 * attempt_limit_seconds(6) + 2 * GUARD_SECONDS
        print("get_finger_positions against a slave that never answers:")
        print(f"  fails after {failed * 1e3:7.1f} ms; least possible {least * 1e3:.1f} ms = 3 attempts of "
              f"{attempt_limit_seconds(6) * 1e3:.1f} ms and 2 guard times of {GUARD_SECONDS * 1e3:.1f} ms "
              f"(ratio {failed / least:.3f})")
    finally:
        slave.stdin.close()
        slave.wait(timeout=5)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    asyncio.run(main(args.calls, args.rounds))
    if args.clients > 1:
        asyncio.run(many_clients(args.clients, args.seconds, args.rounds))
    sys.exit(0)
