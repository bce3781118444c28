"""The interpreter's exit with work in flight: each child gets its work going (Bluetooth
notifications, hand calls, serial and TCP streams, kit requests, an upgrade, or all of them at
once), then calls sys.exit(0) a random 0 to 300 ms later while that work goes on. Every child must
exit with 0: none may end by a signal or hang.

Children run eight at a time. Each one's delay comes from a seed; a failure prints the base seed,
and VEXA_EXIT_SEED=<seed> replays the same delays."""
import collections
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import textwrap

import pytest

from ble_support import Bluez
from kit_frames import dongle_app, load_pb2

ADDRESS = "AA:BB:CC:DD:EE:01"
POOL = 8
# Generous: a child needs about a second, but the machine is shared.
CHILD_LIMIT = 90

PRELUDE = """
import asyncio, os, random, socket, sys, threading, time, tty
import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel
from sim_dfu_hand import DfuSimHand
from sim_hand import SimHand
from sim_kit import SimKit

DELAY = random.Random(int(sys.argv[1])).uniform(0.0, 0.3)
FRAMES = bytes.fromhex(sys.argv[2])  # kit replies a loopback peer sends over and over
IMAGE = sys.argv[3]                  # a firmware file for the upgrade
KEEP = []                            # the tasks that keep the work going
DELIVERED = set()                    # device ids the message callback has heard of

sdk.set_msg_resp_callback(lambda device_id, message: DELIVERED.add(device_id))
orvik.init_config(orvik.OrvikFirmwareType.V2Standard)


async def until(condition):
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("the work never got going")  # its traceback names the work
        await asyncio.sleep(0.005)


def keep(call):
    async def forever():
        while True:
            await call()
    KEEP.append(asyncio.ensure_future(forever()))


def daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def send_forever(write):
    while True:
        write(FRAMES)
        time.sleep(0.002)


def drain_forever(read):
    while read(65536):
        pass
"""

# Each gets its work going and returns once it flows; the work goes on until the exit.
WORKLOADS = {
    "ble": """
async def start_ble():
    data = threading.Event()
    ble.set_received_data_callback(lambda id_, value: data.set())
    ble.set_connection_state_callback(lambda id_, state: None)
    await ble.init_adapter()
    await ble.connect(ADDRESS)
    await until(data.is_set)
""",
    "hand": """
async def start_hand():
    hand = SimHand(generation="v2")
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    for _ in range(4):
        keep(lambda: client.get_finger_positions(1))
    keep(lambda: client.set_finger_positions(1, [10, 20, 30, 40, 50, 60]))
    # Flowing once the hand answers: a crowded child may answer later than the client waits.
    await until(lambda: any(r.answered for r in hand.requests))
""",
    "serial": """
async def start_serial():
    master, slave = os.openpty()
    tty.setraw(slave)
    daemon(send_forever, lambda b: os.write(master, b))
    daemon(drain_forever, lambda n: os.read(master, n))
    stream = sdk.PySerialStream(os.ttyname(slave), 115200)
    await stream.start_data_stream(sdk.MessageParser("serial", sdk.MsgType.Tutel))
    keep(lambda: stream.write_data(b"\\x01" * 64))
    await until(lambda: "serial" in DELIVERED)
""",
    "tcp": """
async def start_tcp():
    server = socket.create_server(("127.0.0.1", 0))
    def serve():
        peer, _ = server.accept()
        daemon(drain_forever, peer.recv)
        send_forever(peer.sendall)
    daemon(serve)
    client = sdk.PyTcpClient("127.0.0.1", server.getsockname()[1])
    await client.start_data_stream(sdk.MessageParser("tcp", sdk.MsgType.Tutel))
    keep(lambda: client.send_command(7, b"\\x02" * 64))
    await until(lambda: "tcp" in DELIVERED)
""",
    "kit": """
async def start_kit():
    kit = SimKit(interval=0.005)
    kit.start()
    device = tutel.PyTutelDevice(kit.port, 921600)
    await device.start_data_stream(sdk.MessageParser("kit", sdk.MsgType.Tutel))
    await device.start_sensor_data_stream()
    keep(device.get_dongle_info)
    keep(device.get_device_info)
    await until(lambda: "kit" in DELIVERED)
""",
    "dfu": """
async def start_dfu():
    hand = DfuSimHand(generation="v2", slave_id=2)
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 2)
    progress = []
    await client.start_dfu(2, IMAGE, 0, lambda slave, state: None, lambda slave, value: progress.append(value))
    await until(lambda: progress)
""",
}

MAIN = """
async def main():
    await asyncio.gather(*(start() for start in STARTS))
    print("flowing", flush=True)
    await asyncio.sleep(DELAY)
    sys.exit(0)

asyncio.run(main())
"""


def child_program(names):
    parts = [PRELUDE, f"ADDRESS = {ADDRESS!r}"]
    parts += [WORKLOADS[n] for n in names]
    parts.append(f"STARTS = [{', '.join('start_' + n for n in names)}]")
    parts.append(MAIN)
    return "\n".join(textwrap.dedent(p) for p in parts)


def tails(out, err):
    """The ends of a child's output and error output, as a failure shows them. The records of
    requests asked again (a crowded child's hand answers late) are left out: they would crowd out
    the cause."""
    out, err = (t.decode(errors="replace") if isinstance(t, bytes) else (t or "") for t in (out, err))
    err = "\n".join(line for line in err.splitlines() if not re.search(r", retry \d+/\d+$", line))
    return f"stdout: {out[-500:]!r}\nstderr:\n{err[-2000:]}"


def run_child(program, seed, frames, image):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        r = subprocess.run([sys.executable, "-c", program, str(seed), frames, image], capture_output=True,
                           text=True, env=env, timeout=CHILD_LIMIT)
    except subprocess.TimeoutExpired as e:
        return seed, None, tails(e.stdout, e.stderr)
    if r.returncode == 0 and "flowing" not in r.stdout:
        return seed, "exit 0 before the work flowed", tails(r.stdout, r.stderr)
    return seed, r.returncode, tails(r.stdout, r.stderr)


def outcome_text(code):
    if isinstance(code, str):
        return code
    if code is None:
        return f"hung (no exit within {CHILD_LIMIT} s)"
    if code < 0:
        return f"killed by signal {-code}"
    return f"exit {code}"


@pytest.fixture(scope="module")
def notifying_peripheral(system_bus):
    """One peripheral on a mock BlueZ of its own, notifying every 5 ms for the children to connect
    to; it is connected by the first and stays so."""
    bluez = Bluez(system_bus.address)
    bluez.add_adapter()
    chars = bluez.add_peripheral(ADDRESS)
    bluez.notify_every(chars["rx"], 5)
    yield
    bluez.stop()


@pytest.fixture(scope="module")
def frames():
    pb2 = load_pb2()[0]
    return b"".join(dongle_app(pb2, i) for i in range(1, 21)).hex()


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "image.bin"
    path.write_bytes(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(64 * 1024)))
    return str(path)


# (the work in flight, how many children). Bluetooth has the most: there, exit() destroyed library
# objects under the workers, and a share of the children fell to it.
CASES = [
    (("ble",), 96),
    (("hand",), 24),
    (("serial",), 24),
    (("tcp",), 24),
    (("kit",), 24),
    (("dfu",), 24),
    (tuple(WORKLOADS), 32),
]


@pytest.mark.parametrize("names, runs", CASES, ids=[n[0] if len(n) == 1 else "all" for n, _ in CASES])
def test_exit_with_work_in_flight(request, frames, image, names, runs):
    if "ble" in names:
        request.getfixturevalue("notifying_peripheral")
    base = int(os.environ.get("VEXA_EXIT_SEED", random.randrange(1 << 32)))
    program = child_program(names)
    with concurrent.futures.ThreadPoolExecutor(POOL) as pool:
        results = list(pool.map(lambda i: run_child(program, base + i, frames, image), range(runs)))
    failed = [(seed, code, err) for seed, code, err in results if code != 0]
    details = "\n".join(f"--- seed {seed}: {outcome_text(code)}\n{err}" for seed, code, err in failed[:3])
    assert not failed, (f"{len(failed)} of {runs} children failed; VEXA_EXIT_SEED={base} replays the delays: "
                        f"{dict(collections.Counter(outcome_text(c) for _, c, _ in failed))}\n{details}")
