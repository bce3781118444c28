#!/usr/bin/python3
"""A simulated teaching kit (USB dongle and one sensor) on a pseudo-terminal.

It reads the app's kit frames, answers the dongle's and the sensor's requests, and once asked
streams flex, AFE and IMU frames until asked to stop. Messages are python3-protobuf's, made from
the schemas the SDK is built from, and framed here: nothing is shared with the SDK's code.

    with SimKit() as kit:
        port = kit.port                   # give this path to the SDK
        kit.wait_for_frames(3)            # the raw request frames, oldest first
        kit.requests                      # (destination, decoded request) per frame
        kit.sent                          # every frame the kit wrote, oldest first

As a script it prints the port path and serves until interrupted.
"""

from __future__ import annotations

import fcntl
import importlib
import os
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_hand import crc16  # noqa: E402

__all__ = ["SimKit", "load_pb2", "kit_frame", "APP", "DONGLE", "SENSOR"]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMAS = os.path.join(ROOT, "src", "wire", "schemas")
APP, DONGLE, SENSOR = 1, 2, 3
HEADER = b"QXVT\x02\x0c"
HEADER_LEN = 11

_pb2 = None


def load_pb2():
    """(tutel_proto_pb2, orvik_proto_pb2), made by protoc from the SDK's schemas; once per process."""
    global _pb2
    if _pb2 is None:
        # The modules are loaded whole at import: their directory goes with the import.
        with tempfile.TemporaryDirectory(prefix="vexa_pb2_") as out:
            subprocess.run(["protoc", "-I" + SCHEMAS, "--python_out=" + out,
                            "tutel_proto.proto", "orvik_proto.proto", "vexa_options.proto"],
                           cwd=SCHEMAS, check=True, capture_output=True)
            sys.path.insert(0, out)
            try:
                _pb2 = (importlib.import_module("tutel_proto_pb2"), importlib.import_module("orvik_proto_pb2"))
            finally:
                sys.path.remove(out)
    return _pb2


def kit_frame(payload: bytes, source: int, destination: int) -> bytes:
    """A version-2 kit frame: "QXVT", version 2, type 12, length LE, source, destination, 0,
    payload, CRC-16/MODBUS LE."""
    body = HEADER + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16(body))


class SimKit:
    def __init__(self, interval: float = 0.02, flex_frames: int = 2, afe_samples: int = 8):
        self.pb, _ = load_pb2()
        self.interval = interval
        self.flex_frames = flex_frames
        self.afe_samples = afe_samples
        self.frames: list[bytes] = []            # raw request frames, in arrival order
        self.requests: list[tuple[int, object]] = []
        self.sent: list[bytes] = []
        self.bad_frames = 0
        self.config = {"flex": None, "afe": None, "imu": None}
        self._streaming = threading.Event()
        self._stop = threading.Event()
        self._changed = threading.Condition()
        self._write_lock = threading.Lock()
        self._seq = 0
        self._threads: list[threading.Thread] = []
        self.port: Optional[str] = None
        self._master: Optional[int] = None

    # ---- life -------------------------------------------------------------------------------

    def start(self) -> str:
        self._master, self._slave = os.openpty()
        tty.setraw(self._master)
        tty.setraw(self._slave)
        os.set_blocking(self._master, False)
        self.port = os.ttyname(self._slave)
        for target in (self._serve, self._stream):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self.port

    @property
    def own_end(self) -> int:
        """The kit's own descriptor of the port's end: a client's lock on the port shows on it."""
        return self._slave

    def unplug(self) -> None:
        """Stops serving and closes the kit's side, as a kit pulled out: a client's read loop ends
        on the hang-up. Once only; stop() does it if nobody did."""
        if self._master is None:
            return
        self._stop.set()
        self._streaming.set()  # wakes the streaming thread
        for t in self._threads:
            t.join(timeout=5)
        os.close(self._master)
        self._master = None

    def stop(self, timeout: float = 60.0, wait: bool = True) -> None:
        """Unplugs the kit and returns once nothing holds its port open any more (unless not to
        `wait`): a client's read loop ends on the hang-up, then lets go of the port, and whoever
        stops the kit is not left with that still to come. (What a client does after it lets go,
        the kit cannot see.)"""
        self.unplug()
        try:
            deadline = time.monotonic() + timeout
            while wait and not self._port_free():
                if time.monotonic() > deadline:
                    raise TimeoutError("the kit's port is still held open")
                time.sleep(0.005)
        finally:
            os.close(self._slave)

    def _port_free(self) -> bool:
        # A client holds an advisory lock on the port it opens (the kit's own end holds none).
        try:
            fcntl.flock(self._slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.flock(self._slave, fcntl.LOCK_UN)
        return True

    def __enter__(self) -> "SimKit":
        self.start()
        return self

    def __exit__(self, exc_type, *exc) -> None:
        # A block that failed is not held up by a port its failure may have left held.
        self.stop(wait=exc_type is None)

    @property
    def streaming(self) -> bool:
        return self._streaming.is_set() and not self._stop.is_set()

    def wait_for_frames(self, n: int, timeout: float = 30.0) -> list[bytes]:
        """The first `n` request frames, once they have arrived."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.frames) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.frames)} of {n} frames arrived")
                self._changed.wait(left)
            return list(self.frames[:n])

    # ---- reading and answering ------------------------------------------------------------

    def _serve(self) -> None:
        buf = bytearray()
        while not self._stop.is_set():
            ready, _, _ = select.select([self._master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self._master, 4096)
            except OSError:
                return
            buf += chunk
            while True:
                start = buf.find(HEADER)
                if start < 0:
                    del buf[:max(0, len(buf) - len(HEADER) + 1)]
                    break
                del buf[:start]
                if len(buf) < HEADER_LEN:
                    break
                length = struct.unpack_from("<H", buf, 6)[0]
                total = HEADER_LEN + length + 2
                if len(buf) < total:
                    break
                raw = bytes(buf[:total])
                if struct.unpack_from("<H", raw, total - 2)[0] != crc16(raw[:-2]):
                    self.bad_frames += 1
                    del buf[:1]
                    continue
                del buf[:total]
                self._handle(raw)

    def _handle(self, raw: bytes) -> None:
        destination = raw[9]
        payload = raw[HEADER_LEN:-2]
        if destination == DONGLE:
            request = self.pb.AppDongle.FromString(payload)
            reply, source = self._dongle_reply(request), DONGLE
        else:
            request = self.pb.AppSensor.FromString(payload)
            reply, source = self._sensor_reply(request), SENSOR
        with self._changed:
            self.frames.append(raw)
            self.requests.append((destination, request))
            self._changed.notify_all()
        self._write(kit_frame(reply.SerializeToString(), source, APP))

    def _device_info(self, model: str, sn: str):
        return self.pb.DeviceInfo(sensor_type=self.pb.SENSOR_GLOVE, model=model, sn=sn,
                                  hw_version="1.0", fw_version="2.3.4")

    def _dongle_reply(self, request):
        pb, kind = self.pb, self.pb.DongleMsgTypeScope
        reply = pb.DongleApp(msg_id=request.msg_id, error=pb.DongleErrorScope.SUCCESS)
        if request.msg_type == kind.CONFIG_GET:
            reply.device_info.CopyFrom(self._device_info("SIM-DONGLE", "D-0001"))
        elif request.msg_type == kind.PAIR_GET:
            reply.setup_info.CopyFrom(pb.DeviceSetupInfo(model="SIM-GLOVE", sn="S-0001",
                                                         mac_address=bytes([0xC0, 0xFF, 0xEE, 0, 0, 1])))
        elif request.msg_type == kind.PAIR_STAT:
            reply.pairing_status = pb.PairingStatusScope.PAIRED
        else:
            reply.error = pb.DongleErrorScope.INVALID_PARAM
        return reply

    def _sensor_reply(self, request):
        pb = self.pb
        reply = pb.SensorApp(msg_id=request.msg_id)
        if request.msg_cmd == pb.GET_DEVICE_INFO:
            reply.device_info.CopyFrom(self._device_info("SIM-GLOVE", "S-0001"))
        elif request.msg_cmd == pb.START_DATA_STREAM:
            self._streaming.set()
        elif request.msg_cmd == pb.STOP_DATA_STREAM:
            self._streaming.clear()
        # A configuration is kept and echoed; asked for, every kept one is reported.
        if request.HasField("flex_config"):
            self.config["flex"] = request.flex_config
        if request.HasField("afe_config"):
            self.config["afe"] = request.afe_config
        if request.HasField("imu_config"):
            self.config["imu"] = request.imu_config
        report = request.msg_cmd == pb.GET_SENSOR_CONFIG
        if self.config["flex"] is not None and (report or request.HasField("flex_config")):
            reply.flex_resp.config.CopyFrom(self.config["flex"])
        if self.config["afe"] is not None and (report or request.HasField("afe_config")):
            reply.afe_resp.config.CopyFrom(self.config["afe"])
            reply.afe_resp.channel_subscriptions = self.config["afe"].channel_bits
        if self.config["imu"] is not None and (report or request.HasField("imu_config")):
            reply.imu_resp.config.CopyFrom(self.config["imu"])
        return reply

    # ---- streaming -------------------------------------------------------------------------

    def _stream(self) -> None:
        while not self._stop.is_set():
            self._streaming.wait()
            if self._stop.is_set():
                return
            self._seq += 1
            for message in self._data(self._seq):
                self._write(kit_frame(message.SerializeToString(), SENSOR, APP))
            self._stop.wait(self.interval)

    def _data(self, seq: int):
        """One flex, one AFE and one IMU message, their values derived from `seq`."""
        pb = self.pb
        flex = b"".join(struct.pack("<6h", *(seq * 10 + f * 6 + c for c in range(6)))
                        for f in range(self.flex_frames))
        afe = b"".join((seq * 100 + s).to_bytes(3, "big", signed=True) for s in range(self.afe_samples))
        acc = struct.pack("<3h", seq, -seq, 2 * seq)
        gyro = struct.pack("<3h", 3 * seq, -3 * seq, 100)
        return [
            pb.SensorApp(flex_data=pb.FlexData(seq_num=seq, channel_adc_value=[flex])),
            pb.SensorApp(afe_data=pb.AfeData(seq_num=seq, lead_off_bits=0, channel_adc_value=[afe])),
            pb.SensorApp(imu_data=pb.ImuData(seq_num=seq, acc_raw_data=acc, gyro_raw_data=gyro)),
        ]

    def _write(self, frame: bytes) -> None:
        # The master is non-blocking: a reader that stopped reading cannot hang the kit's threads.
        with self._write_lock:
            rest = memoryview(frame)
            while rest and not self._stop.is_set():
                try:
                    rest = rest[os.write(self._master, rest):]
                except BlockingIOError:
                    select.select([], [self._master], [], 0.05)
                except OSError:
                    return
            self.sent.append(frame)


def main() -> int:
    with SimKit() as kit:
        print(kit.port, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main())
