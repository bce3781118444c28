"""Kit requests built and written per second through PyTutelDevice, beside the same frames built
with python3-protobuf, framed in Python and written by a plain asyncio writer, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/tutel_requests.py [--requests N] [--rounds R]

Each side writes to a pseudo-terminal of its own, drained by a thread that reads whatever arrives;
the frames on all wires are the same bytes (checked once before timing). A request counts once its
write has been handed to the kernel. Requests cycle through four kinds: get_device_info,
get_dongle_info, set_afe_config and set_imu_config. The sides, timed in alternating rounds so that
all see the same machine load:

- PyTutelDevice: the SDK's requests (id, message, frame, write);
- PySerialStream.write_data of the same frames, built beforehand: the SDK's write path alone, the
  floor under the device's requests;
- python3-protobuf with the CRC-16 in Python (the simulated hand's), through an asyncio write pipe;
- the same with python3-crcmod's CRC-16 (a C extension) in place of the Python one;
- an asyncio future per request settled through `loop.call_soon`, no frame and no write: what the
  loop alone charges any awaitable that completes from native code, the floor under PyTutelDevice's
  rate (the plain writers' `drain()` returns without a pass through the loop).

Two ways of calling: awaited (each request awaited before the next is made; the plain writers'
`drain()`), and in flight (all N made first, then awaited together; the plain writers write all
and drain once). The ratios are PyTutelDevice's rate over each plain writer's.

The Info record of each request is dropped by Python's logging (the root logger's default level),
as in a program that has not asked for them.
"""
import argparse
import asyncio
import os
import select
import statistics
import struct
import sys
import threading
import time
import tty

import crcmod.predefined

import vexa_device_sdk as sdk
from vexa_device_sdk import tutel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import crc16 as python_crc16  # noqa: E402
from sim_kit import load_pb2  # noqa: E402

crcmod_crc16 = crcmod.predefined.mkCrcFun("modbus")
pb = load_pb2()[0]


class Drain:
    """Reads a pseudo-terminal's master side until told to stop; counts the bytes."""

    def __init__(self, master):
        self.master, self.count, self.data, self.keep = master, 0, bytearray(), True
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            if select.select([self.master], [], [], 0.05)[0]:
                chunk = os.read(self.master, 65536)
                self.count += len(chunk)
                if self.keep:
                    self.data += chunk

    def stop(self):
        self._stop = True
        self._thread.join()


# ---- the plain side: python3-protobuf, crcmod, an asyncio write pipe ----------------------------

class PlainKit:
    def __init__(self, writer, crc16):
        self.writer = writer
        self.crc16 = crc16
        self.next_id = 1

    def _frame(self, message, destination):
        payload = message.SerializeToString()
        body = b"QXVT\x02\x0c" + struct.pack("<HBBB", len(payload), 1, destination, 0) + payload
        return body + struct.pack("<H", self.crc16(body))

    def _id(self):
        i = self.next_id
        self.next_id = self.next_id + 1 if self.next_id < 0xFFFFFFFF else 1
        return i

    def request(self, kind):
        if kind == 0:
            m, dest = pb.AppSensor(msg_id=self._id(), msg_cmd=pb.GET_DEVICE_INFO), 3
        elif kind == 1:
            m, dest = pb.AppDongle(msg_id=self._id(), msg_type=pb.DongleMsgTypeScope.CONFIG_GET), 2
        elif kind == 2:
            m, dest = pb.AppSensor(msg_id=self._id()), 3
            m.afe_config.SetInParent()
            m.afe_config.sample_rate, m.afe_config.channel_bits = pb.AFE_SR_500, 255
        else:
            m, dest = pb.AppSensor(msg_id=self._id()), 3
            m.imu_config.SetInParent()
            m.imu_config.imu_mode, m.imu_config.imu_sr = pb.ACC_GYRO, pb.IMU_SR_100
        self.writer.write(self._frame(m, dest))

    async def awaited(self, n):
        for i in range(n):
            self.request(i % 4)
            await self.writer.drain()

    async def in_flight(self, n):
        for i in range(n):
            self.request(i % 4)
        await self.writer.drain()


async def open_plain_writer(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.connect_write_pipe(
        lambda: asyncio.streams.FlowControlMixin(loop=loop), os.fdopen(fd, "wb", buffering=0))
    return asyncio.StreamWriter(transport, protocol, None, loop)


# ---- the SDK side ---------------------------------------------------------------------------------

class SdkKit:
    def __init__(self, device):
        self.d = device
        self.calls = [device.get_device_info, device.get_dongle_info,
                      lambda: device.set_afe_config(tutel.AfeSampleRate.AFE_SR_500, 255),
                      lambda: device.set_imu_config(tutel.TutelImuSampleRate.IMU_SR_100)]

    async def awaited(self, n):
        calls = self.calls
        for i in range(n):
            await calls[i % 4]()

    async def in_flight(self, n):
        calls = self.calls
        await asyncio.gather(*[calls[i % 4]() for i in range(n)])


class FramesOnly:
    """The frames PyTutelDevice writes, built beforehand, written with PySerialStream.write_data."""

    def __init__(self, stream, frames):
        self.stream, self.frames = stream, frames

    async def awaited(self, n):
        frames, write = self.frames, self.stream.write_data
        for i in range(n):
            await write(frames[i % len(frames)])

    async def in_flight(self, n):
        frames, write = self.frames, self.stream.write_data
        await asyncio.gather(*[write(frames[i % len(frames)]) for i in range(n)])


class LoopFloor:
    """A future per request, settled by the loop on its next pass; nothing built or written."""

    async def awaited(self, n):
        loop = asyncio.get_running_loop()
        for _ in range(n):
            future = loop.create_future()
            loop.call_soon(future.set_result, ())
            await future

    async def in_flight(self, n):
        loop = asyncio.get_running_loop()
        futures = []
        for _ in range(n):
            future = loop.create_future()
            loop.call_soon(future.set_result, ())
            futures.append(future)
        await asyncio.gather(*futures)


async def wait_for(drain, count, timeout=60.0):
    deadline = time.monotonic() + timeout
    while drain.count < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{drain.count} of {count} bytes arrived")
        await asyncio.sleep(0.001)


async def timed(side, mode, n):
    """Requests per second, from the first call until every write has been handed to the kernel."""
    t0 = time.perf_counter()
    await getattr(side, mode)(n)
    return n / (time.perf_counter() - t0)


SIDES = [("PyTutelDevice", "sdk"), ("PySerialStream.write_data", "frames"),
         ("protobuf + Python CRC + asyncio", "python_crc"), ("protobuf + crcmod + asyncio", "crcmod"),
         ("asyncio future + call_soon (floor)", "floor")]
# Sides that write to a pseudo-terminal of their own.
WIRES = [key for _, key in SIDES if key != "floor"]


async def main(n, rounds):
    ptys = {key: os.openpty() for key in WIRES}
    drains = {key: Drain(master) for key, (master, _) in ptys.items()}
    port = {key: os.ttyname(slave) for key, (_, slave) in ptys.items()}

    device = tutel.PyTutelDevice(port["sdk"], 115200)
    await device.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Tutel))
    stream = sdk.PySerialStream(port["frames"], 115200)
    await stream.start_data_stream(sdk.MessageParser("bench-frames", sdk.MsgType.Tutel))
    sides = {
        "sdk": SdkKit(device),
        "python_crc": PlainKit(await open_plain_writer(port["python_crc"]), python_crc16),
        "crcmod": PlainKit(await open_plain_writer(port["crcmod"]), crcmod_crc16),
    }

    # The same bytes on every wire, ids included (all count from 1 in this process).
    first_four = 4 * 13 + 4 + 4 + 10 + 8  # headers and checks, then the four payloads
    for key, side in sides.items():
        await side.awaited(4)
        await wait_for(drains[key], first_four)
    reference = bytes(drains["sdk"].data)
    for key in sides:
        assert bytes(drains[key].data) == reference, (key, drains[key].data.hex(), reference.hex())
    frames, rest = [], reference
    while rest:
        size = 13 + struct.unpack_from("<H", rest, 6)[0]
        frames.append(rest[:size])
        rest = rest[size:]
    sides["frames"] = FramesOnly(stream, frames)
    sides["floor"] = LoopFloor()
    for drain in drains.values():
        drain.keep = False

    results = {(key, mode): [] for _, key in SIDES for mode in ("awaited", "in_flight")}
    for _ in range(rounds):
        for mode in ("awaited", "in_flight"):
            for _, key in SIDES:
                results[(key, mode)].append(await timed(sides[key], mode, n))

    print(f"{n} requests per round, {rounds} rounds; median requests per second")
    for mode in ("awaited", "in_flight"):
        rate = {key: statistics.median(results[(key, mode)]) for _, key in SIDES}
        print(f"  {mode}:")
        for label, key in SIDES:
            ratio = "" if key in ("sdk", "frames") else f"   PyTutelDevice / this: {rate['sdk'] / rate[key]:5.2f}x"
            if key == "floor":
                # The most PyTutelDevice could reach over each plain writer, were its own work free.
                ceiling = " and ".join(f"{rate[key] / rate[k]:.2f}x" for k in ("python_crc", "crcmod"))
                ratio = f"   this / the plain writers: {ceiling}"
            print(f"    {label:34} {rate[key]:9.0f}/s{ratio}")
    for drain in drains.values():
        drain.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    asyncio.run(main(args.requests, args.rounds))
