"""The process of one exit test, run as `python -m children.exit_child <workloads> <seed> <frames> <image>`:
it says "loaded" once its modules are, gets the work of each workload going (names of WORKLOADS,
comma-separated), says "flowing" once all of it flows, and calls sys.exit(0) a random 0 to 300 ms
later (the delay drawn from the seed) while that work goes on. What it says tells the test how far
it got.

frames: kit replies (hex) that a loopback peer sends over and over; image: a firmware file for the
upgrade."""
import asyncio
import os
import random
import socket
import sys
import threading
import time
import tty

import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel
from sim_dfu_hand import DfuSimHand
from sim_hand import SimHand
from sim_kit import SimKit

ADDRESS = "AA:BB:CC:DD:EE:01"  # the peripheral the test's mock BlueZ has
KEEP = []                      # the tasks that keep the work going
DELIVERED = set()              # device ids the message callback has heard of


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


# Each gets its work going and returns once it flows; the work goes on until the exit.

async def start_ble():
    data = threading.Event()
    ble.set_received_data_callback(lambda id_, value: data.set())
    ble.set_connection_state_callback(lambda id_, state: None)
    await ble.init_adapter()
    await ble.connect(ADDRESS)
    await until(data.is_set)


async def start_hand():
    hand = SimHand(generation="v2")
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    for _ in range(4):
        keep(lambda: client.get_finger_positions(1))
    keep(lambda: client.set_finger_positions(1, [10, 20, 30, 40, 50, 60]))
    # Flowing once the hand answers: a crowded child may answer later than the client waits.
    await until(lambda: any(r.answered for r in hand.requests))


async def start_serial():
    master, slave = os.openpty()
    tty.setraw(slave)
    daemon(send_forever, lambda b: os.write(master, b))
    daemon(drain_forever, lambda n: os.read(master, n))
    stream = sdk.PySerialStream(os.ttyname(slave), 115200)
    await stream.start_data_stream(sdk.MessageParser("serial", sdk.MsgType.Tutel))
    keep(lambda: stream.write_data(b"\x01" * 64))
    await until(lambda: "serial" in DELIVERED)


async def start_tcp():
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        peer, _ = server.accept()
        daemon(drain_forever, peer.recv)
        send_forever(peer.sendall)
    daemon(serve)
    client = sdk.PyTcpClient("127.0.0.1", server.getsockname()[1])
    await client.start_data_stream(sdk.MessageParser("tcp", sdk.MsgType.Tutel))
    keep(lambda: client.send_command(7, b"\x02" * 64))
    await until(lambda: "tcp" in DELIVERED)


async def start_kit():
    kit = SimKit(interval=0.005)
    kit.start()
    device = tutel.PyTutelDevice(kit.port, 921600)
    await device.start_data_stream(sdk.MessageParser("kit", sdk.MsgType.Tutel))
    await device.start_sensor_data_stream()
    keep(device.get_dongle_info)
    keep(device.get_device_info)
    await until(lambda: "kit" in DELIVERED)


async def start_dfu():
    hand = DfuSimHand(generation="v2", slave_id=2)
    hand.start()
    client = orvik.PyModbusClient(hand.port, 115200, 2)
    progress = []
    await client.start_dfu(2, IMAGE, 0, lambda slave, state: None, lambda slave, value: progress.append(value))
    await until(lambda: progress)


WORKLOADS = {"ble": start_ble, "hand": start_hand, "serial": start_serial, "tcp": start_tcp, "kit": start_kit,
             "dfu": start_dfu}


async def main(starts, delay):
    await asyncio.gather(*(start() for start in starts))
    print("flowing", flush=True)
    await asyncio.sleep(delay)
    sys.exit(0)


if __name__ == "__main__":
    print("loaded", flush=True)  # the module and the simulated devices: the slow part of a start
    names, seed, frames, IMAGE = sys.argv[1:]
    FRAMES = bytes.fromhex(frames)
    sdk.set_msg_resp_callback(lambda device_id, message: DELIVERED.add(device_id))
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    asyncio.run(main([WORKLOADS[n] for n in names.split(",")], random.Random(int(seed)).uniform(0.0, 0.3)))
