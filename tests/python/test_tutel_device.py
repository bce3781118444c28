"""PyTutelDevice: its requests as they reach the wire (against python3-protobuf's encoding of the
same request and python3-crcmod's CRC-16), the message ids they share, argument errors, the order
of requests made without awaiting, and a simulated kit whose replies reach the message callback and
whose sensor data reaches the buffers."""
import asyncio
import json
import os
import select
import struct
import time

import crcmod.predefined
import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import tutel
from support.kit_frames import load_pb2
from support.port_support import hang_up, unplug
from sim_kit import SimKit

crc16 = crcmod.predefined.mkCrcFun("modbus")
SR, AFE, IMU = tutel.SamplingRate, tutel.AfeSampleRate, tutel.TutelImuSampleRate


@pytest.fixture(scope="module")
def pb():
    return load_pb2()[0]


def expected_frame(message, destination):
    payload = message.SerializeToString()
    body = b"QXVT\x02\x0c" + struct.pack("<HBBB", len(payload), 1, destination, 0) + payload
    return body + struct.pack("<H", crc16(body))


def request_table(pb):
    """method, arguments, destination, and the same request made with python3-protobuf."""
    D = pb.DongleMsgTypeScope

    def dongle(kind):
        return lambda i: pb.AppDongle(msg_id=i, msg_type=kind)

    def sensor(cmd):
        return lambda i: pb.AppSensor(msg_id=i, msg_cmd=cmd)

    def flex(rate):
        def make(i):
            m = pb.AppSensor(msg_id=i)
            m.flex_config.SetInParent()  # present even when empty
            m.flex_config.sample_rate = rate
            return m
        return make

    def afe(i):
        m = pb.AppSensor(msg_id=i)
        m.afe_config.SetInParent()
        m.afe_config.sample_rate, m.afe_config.channel_bits = pb.AFE_SR_2000, 0xFFFFFFFF
        return m

    def imu(i):
        m = pb.AppSensor(msg_id=i)
        m.imu_config.SetInParent()
        m.imu_config.imu_mode, m.imu_config.imu_sr = pb.ACC_GYRO, pb.IMU_SR_400
        return m

    return [
        ("get_dongle_info", (), 2, dongle(D.CONFIG_GET)),
        ("get_dongle_pair_stat", (), 2, dongle(D.PAIR_STAT)),
        ("get_dongle_pair_cfg", (), 2, dongle(D.PAIR_GET)),
        ("get_device_info", (), 3, sensor(pb.GET_DEVICE_INFO)),
        ("get_port_stat", (), 3, sensor(pb.GET_PORT_STAT)),
        ("get_sensor_cfg", (), 3, sensor(pb.GET_SENSOR_CONFIG)),
        ("start_sensor_data_stream", (), 3, sensor(pb.START_DATA_STREAM)),
        ("stop_sensor_data_stream", (), 3, sensor(pb.STOP_DATA_STREAM)),
        ("set_flex_config", (SR.SAMPLING_RATE_200,), 3, flex(pb.SamplingRate.Value("SAMPLING_RATE_200"))),
        ("set_flex_config", (SR.SAMPLING_RATE_NONE,), 3, flex(0)),
        ("set_afe_config", (AFE.AFE_SR_2000, 0xFFFFFFFF), 3, afe),
        ("set_imu_config", (IMU.IMU_SR_400,), 3, imu),
    ]


def read_frames(fd, n, timeout=30.0):
    """The next `n` kit frames written to the other end of `fd`'s pseudo-terminal."""
    buf, frames = b"", []
    deadline = time.monotonic() + timeout
    while len(frames) < n:
        while len(buf) >= 8 and len(buf) >= 13 + struct.unpack_from("<H", buf, 6)[0]:
            total = 13 + struct.unpack_from("<H", buf, 6)[0]
            frames.append(buf[:total])
            buf = buf[total:]
        if len(frames) >= n:
            break
        left = deadline - time.monotonic()
        assert left > 0, f"{len(frames)} of {n} frames arrived"
        if select.select([fd], [], [], left)[0]:
            buf += os.read(fd, 4096)
    assert buf == b""
    return frames


def msg_id(pb, frame):
    message = (pb.AppDongle if frame[9] == 2 else pb.AppSensor).FromString(frame[11:-2])
    return message.msg_id


@pytest.fixture
async def device():
    """A started device on a pseudo-terminal whose other end the test reads: (device, fd). The
    terminal goes away at the end, and the device's read loop ends with it."""
    master, slave = os.openpty()
    try:
        dev = tutel.PyTutelDevice(os.ttyname(slave), 115200)
        assert await dev.start_data_stream(sdk.MessageParser("pty", sdk.MsgType.Tutel)) == ()
        yield dev, master
    finally:
        await asyncio.to_thread(hang_up, master, slave)


def test_class_shape():
    D = tutel.PyTutelDevice
    assert D.__text_signature__ == "(port_name, baudrate)"
    assert D.__module__ == "builtins"
    methods = {"start_data_stream": "($self, py_parser)", "set_flex_config": "($self, fs)",
               "set_afe_config": "($self, fs, channel_bits)", "set_imu_config": "($self, fs)"}
    for name in ("get_dongle_info", "get_dongle_pair_stat", "get_dongle_pair_cfg", "get_device_info",
                 "get_port_stat", "get_sensor_cfg", "start_sensor_data_stream", "stop_sensor_data_stream"):
        methods[name] = "($self)"
    for name, signature in methods.items():
        assert getattr(D, name).__text_signature__ == signature, name


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "'port_name'"),
    ((b"/dev/null", 9600), {}, TypeError, "'port_name'"),
    (("/dev/null", 2 ** 32), {}, OverflowError, "out of range integral type conversion attempted"),
    (("/dev/null", -1), {}, OverflowError, ""),
    (("/dev/null",), {"baudrate": "fast"}, TypeError, "'baudrate'"),
])
def test_constructor_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as e:
        tutel.PyTutelDevice(*args, **kwargs)
    assert text in str(e.value)


def test_constructing_opens_nothing():
    dev = tutel.PyTutelDevice("/dev/does-not-exist", 115200)
    dev = tutel.PyTutelDevice(port_name="/dev/does-not-exist", baudrate=0)
    assert isinstance(dev, tutel.PyTutelDevice)


async def test_every_request_is_protobufs_encoding_framed_with_crcmods_check_value(device, pb):
    dev, fd = device
    ids = []
    for name, args, destination, make in request_table(pb):
        assert await getattr(dev, name)(*args) == ()
        (frame,) = read_frames(fd, 1)
        ids.append(msg_id(pb, frame))
        assert frame == expected_frame(make(ids[-1]), destination), name
    assert ids == list(range(ids[0], ids[0] + len(ids)))


async def test_arguments_by_keyword(device, pb):
    dev, fd = device
    await dev.set_afe_config(channel_bits=3, fs=AFE.AFE_SR_125)
    await dev.set_imu_config(fs=IMU.IMU_SR_25)
    await dev.set_flex_config(fs=SR.SAMPLING_RATE_25)
    afe, imu, flex = [pb.AppSensor.FromString(f[11:-2]) for f in read_frames(fd, 3)]
    assert (afe.afe_config.sample_rate, afe.afe_config.channel_bits) == (pb.AFE_SR_125, 3)
    assert (imu.imu_config.imu_sr, imu.imu_config.imu_mode) == (pb.IMU_SR_25, pb.ACC_GYRO)
    assert flex.flex_config.sample_rate == pb.SamplingRate.Value("SAMPLING_RATE_25")


ARGUMENT_ERRORS = [
    ("set_flex_config", (2,), {}, TypeError, "fs"),
    ("set_flex_config", (AFE.AFE_SR_125,), {}, TypeError, "fs"),
    ("set_flex_config", (), {}, TypeError, "fs"),
    ("set_flex_config", (SR.SAMPLING_RATE_25, 1), {}, TypeError, None),
    ("set_imu_config", (4,), {}, TypeError, "fs"),
    ("set_imu_config", (), {"rate": IMU.IMU_SR_25}, TypeError, None),
    ("set_afe_config", (4, 255), {}, TypeError, "fs"),
    ("set_afe_config", (AFE.AFE_SR_500,), {}, TypeError, "channel_bits"),
    ("set_afe_config", (AFE.AFE_SR_500, "255"), {}, TypeError, "channel_bits"),
    ("set_afe_config", (AFE.AFE_SR_500, -1), {}, OverflowError, None),
    ("set_afe_config", (AFE.AFE_SR_500, 2 ** 32), {}, OverflowError, None),
    ("get_device_info", (1,), {}, TypeError, None),
    ("start_data_stream", ("parser",), {}, TypeError, "py_parser"),
    ("start_data_stream", (), {}, TypeError, "py_parser"),
]


async def test_argument_errors_are_raised_by_the_call_and_take_no_id(device, pb):
    dev, fd = device
    await dev.get_device_info()
    (before,) = read_frames(fd, 1)
    for name, args, kwargs, error, param in ARGUMENT_ERRORS:
        with pytest.raises(error) as e:
            getattr(dev, name)(*args, **kwargs)
        if param:
            assert f"'{param}'" in str(e.value), (name, args, str(e.value))
    await dev.get_device_info()
    (after,) = read_frames(fd, 1)
    assert msg_id(pb, after) == msg_id(pb, before) + 1
    assert not select.select([fd], [], [], 0.2)[0]  # and nothing else was written


async def test_requests_made_without_awaiting_reach_the_wire_in_call_order(device, pb):
    dev, fd = device
    made = [dev.get_device_info() if i % 3 else dev.set_flex_config(SR.SAMPLING_RATE_50) for i in range(300)]
    assert await asyncio.gather(*reversed(made)) == [()] * 300
    ids = [msg_id(pb, f) for f in read_frames(fd, 300)]
    assert ids == list(range(ids[0], ids[0] + 300))


async def test_two_devices_share_the_id_sequence(pb):
    pairs = [os.openpty() for _ in range(2)]
    devs = [tutel.PyTutelDevice(os.ttyname(slave), 115200) for _, slave in pairs]
    try:
        for dev in devs:
            await dev.start_data_stream(sdk.MessageParser("two", sdk.MsgType.Tutel))
        for i in range(6):
            await devs[i % 2].get_dongle_pair_stat()
        seen = [[msg_id(pb, f) for f in read_frames(master, 3)] for master, _ in pairs]
        first = seen[0][0]
        assert seen == [[first, first + 2, first + 4], [first + 1, first + 3, first + 5]]
    finally:
        for master, slave in pairs:
            await asyncio.to_thread(hang_up, master, slave)


async def test_start_on_a_port_that_cannot_be_opened():
    dev = tutel.PyTutelDevice("/dev/vexa-no-such-port", 115200)
    with pytest.raises(RuntimeError) as e:
        await dev.start_data_stream(sdk.MessageParser("none", sdk.MsgType.Tutel))
    assert str(e.value).startswith("Failed to open serial port: ")


# ---- a process of its own: the first ids, the log records, requests without an open port -------

def run_process(python_run, scenario):
    """The output of tutel_child's `scenario`."""
    r = python_run(module="children.tutel_child", args=[scenario], timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def frames_of(hex_text):
    data = bytes.fromhex(hex_text)
    out = []
    while data:
        total = 13 + struct.unpack_from("<H", data, 6)[0]
        out.append(data[:total])
        data = data[total:]
    return out


def test_the_first_requests_of_a_process(python_run, pb):
    out = run_process(python_run, "first_requests")
    a, b = frames_of(out["a"]), frames_of(out["b"])
    # The first frame of the process, byte for byte.
    assert a[0] == b"QXVT" + bytes.fromhex("02 0C 04 00 01 03 00 08 01 10 06 47 54")
    assert b[0] == expected_frame(pb.AppDongle(msg_id=2, msg_type=pb.DongleMsgTypeScope.CONFIG_GET), 2)
    assert b[0][9] == 2 and b[0][11:-2] == bytes.fromhex("08021002")
    assert a[2][11:-2] == bytes.fromhex("08 05 52 04 08 03 10 04")
    assert a[3][11:-2] == bytes.fromhex("08 07 A2 01 05 08 04 10 FF 01")
    assert b[3][11:-2].endswith(bytes.fromhex("CA 01 00"))
    assert [msg_id(pb, f) for f in a] == [1, 3, 5, 7]
    assert [msg_id(pb, f) for f in b] == [2, 4, 6, 8]
    builder = "vexa_device_sdk.proto.tutel.msg_builder.tutel_msg_builder"
    infos = [r for r in out["records"] if r[0] == builder]
    assert infos[:2] == [
        [builder, "INFO", 'encode_app_to_sensor, {"msgId":1,"msgCmd":"START_DATA_STREAM"}'],
        [builder, "INFO", 'encode_app_to_dongle, msg: {"msgId":2,"msgType":"CONFIG_GET"}'],
    ]
    assert infos[6] == [builder, "INFO", 'encode_app_to_sensor, {"msgId":7,"afeConfig":{"sampleRate":"AFE_SR_500","channelBits":255}}']
    assert len(infos) == 8


def test_get_port_stat_logs_the_frame_it_writes(python_run):
    out = run_process(python_run, "port_stat")
    (frame,) = frames_of(out["a"])
    device = "vexa_device_sdk.python.tutel.py_mod_tutel"
    assert [r for r in out["records"] if r[0] == device] == [
        [device, "INFO", "get_port_stat"],
        [device, "INFO", "get_port_stat: [" + ", ".join(str(b) for b in frame) + "]"],
    ]
    assert frame[11:-2] == bytes.fromhex("08011003")


def test_a_request_without_an_open_port_uses_an_id_and_warns(python_run, pb):
    out = run_process(python_run, "requests_without_an_open_port")
    (frame,) = frames_of(out["a"])
    assert msg_id(pb, frame) == 3
    assert [r[1:] for r in out["records"] if r[0] == "vexa_device_sdk.python.py_serial"] == [
        ["WARNING", "Failed to write to serial port: port is not open"]] * 2
    builder = [r[2] for r in out["records"] if r[0].endswith("tutel_msg_builder")]
    assert builder[0] == 'encode_app_to_sensor, {"msgId":1,"msgCmd":"GET_DEVICE_INFO"}'
    assert len(builder) == 3


def test_without_a_running_loop_the_call_raises_after_taking_its_id(python_run, pb):
    out = run_process(python_run, "request_without_a_running_loop")
    assert out["error"]
    (frame,) = frames_of(out["a"])
    assert msg_id(pb, frame) == 2


# ---- a simulated kit ------------------------------------------------------------------------------

def reply_to(calls, msg_id):
    """The messages among the callback's calls that carry `msg_id`, parsed."""
    messages = [json.loads(text) for _, text in calls]
    return [m for m in messages if next(iter(m.values())).get("msgId") == msg_id]


async def test_a_simulated_kit_answers_and_streams_into_the_buffers(deliveries, pb):
    _, replies = deliveries
    for kind in ("flex", "afe", "imu", "mag"):
        getattr(tutel, f"tutel_clear_{kind}_buffer")()
    with SimKit(interval=0.01) as kit:
        dev = tutel.PyTutelDevice(kit.port, 921600)
        assert await dev.start_data_stream(sdk.MessageParser("kit-1", sdk.MsgType.Tutel)) == ()
        await dev.get_dongle_info()
        await dev.set_afe_config(AFE.AFE_SR_250, 0xFF)
        await dev.get_device_info()
        await dev.start_sensor_data_stream()
        ids = [msg_id(pb, f) for f in kit.wait_for_frames(4)]
        calls = await replies(lambda c: all(reply_to(c, i) for i in ids))
        assert {device for device, _ in calls} == {"kit-1"}
        dongle = reply_to(calls, ids[0])[0]["Dongle2App"]
        assert (dongle["error"], dongle["deviceInfo"]["model"]) == ("SUCCESS", "SIM-DONGLE")
        afe = reply_to(calls, ids[1])[0]["Sensor2App"]["afeResp"]
        assert afe == {"channelSubscriptions": 255, "config": {"sampleRate": "AFE_SR_250", "channelBits": 255}}
        assert reply_to(calls, ids[2])[0]["Sensor2App"]["deviceInfo"]["fwVersion"] == "2.3.4"

        # Sensor data goes to the buffers, never to the callback. A read takes its rows out.
        rows = {"flex": [], "afe": [], "imu": []}
        deadline = time.monotonic() + 60
        while min(len(r) for r in rows.values()) < 3:
            assert time.monotonic() < deadline, {k: len(r) for k, r in rows.items()}
            await asyncio.sleep(0.02)
            for kind, taken in rows.items():
                taken += getattr(tutel, f"get_{kind}_buffer")(10 ** 6, True)
        await dev.stop_sensor_data_stream()
        stop_id = msg_id(pb, kit.wait_for_frames(5)[4])
        calls = await replies(lambda c: reply_to(c, stop_id))
        flex, afe_rows, imu = rows["flex"], rows["afe"], rows["imu"]
        # The kit goes away: the read loop ends, and its last record is waited for.
        await asyncio.to_thread(unplug, kit.own_end, kit.unplug)
    assert all("Sensor2App" not in m or not set(m["Sensor2App"]) & {"flexData", "afeData", "imuData"}
               for m in (json.loads(text) for _, text in calls))
    seq = int(imu[0][0])
    assert imu[0] == [seq, seq, -seq, 2 * seq, 3 * seq, -3 * seq, 100]
    seq = int(flex[0][0])
    # Two 12-byte frames, grouped by channel: channel c of frame f holds seq*10 + f*6 + c.
    assert flex[0] == [seq] + [float(seq * 10 + f * 6 + c) for c in range(6) for f in range(2)]
    seq = int(afe_rows[0][0])
    assert afe_rows[0][:2] == [seq, 0.0]
    assert afe_rows[0][2:] == pytest.approx([(seq * 100 + s) * 4.8081085850527186e-08 * 1e6 for s in range(8)])
    seqs = [int(r[0]) for r in imu]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
