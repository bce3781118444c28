"""Decoded messages reaching Python: the MessageParser class, message-stream starts, the routing
of every kind of message (log record, buffer change, callback call), the callback's failures, a
receiver that falls behind, and exit with dispatch tasks alive.

Frames are python3-protobuf encodings framed by hand (kit_frames), so they share no code with
the SDK's own encoders and builders, which the C++ tests use."""
import json

import pytest

import vexa_device_sdk as sdk
from support.kit_frames import APP, DONGLE, HAND_APP, HAND_MOTOR, SENSOR, hand_frame, kit_frame, load_pb2

DEVICE = "kit-7"
MARKER_ID = 424242


@pytest.fixture(scope="module")
def pb():
    tutel_pb2, orvik_pb2 = load_pb2()
    return tutel_pb2, orvik_pb2


def marker_frame(tutel_pb2):
    return kit_frame(tutel_pb2.DongleApp(msg_id=MARKER_ID).SerializeToString(), DONGLE, APP)


def dispatch(python_run, frames, *, msg_type="Tutel", starts=1, marker=None, callback="recording", stored=None,
             wait="markers", **wait_args):
    """Runs dispatch_child on `frames` (then `marker`, if given): `callback` and `wait` name its
    callbacks and waits, `wait_args` are the wait's own. Returns its records, calls and buffers."""
    params = {"device": DEVICE, "msg_type": msg_type, "starts": starts, "marker": MARKER_ID,
              "frames": [f.hex() for f in frames + ([marker] if marker else [])],
              "callback": callback, "stored": stored, "wait": wait, "wait_args": wait_args}
    r = python_run(module="children.dispatch_child", input=json.dumps(params), timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def sensor_app(tutel_pb2, afe=False, imu=False, mag=False, flex=False, **fields):
    m = tutel_pb2.SensorApp(**fields)
    if afe:
        m.afe_data.seq_num = 1
        m.afe_data.channel_adc_value.append(b"\x00\x00\x01")
    if imu:
        m.imu_data.seq_num = 2
        m.imu_data.acc_raw_data = b"\x01\x00\x02\x00\x03\x00"
    if mag:
        m.mag_data.seq_num = 3
        m.mag_data.mag_raw_data = b"\xff\xff\x00\x00\x01\x00"
    if flex:
        m.flex_data.seq_num = 4
        m.flex_data.channel_adc_value.append(bytes(range(1, 13)))
    return m


AFE_ROW = [1.0, 0.0, 0.048081085850527186]
IMU_ROW = [2, 1, 2, 3]
MAG_ROW = [3, -1, 0, 1]
FLEX_ROW = [4.0, 513.0, 1027.0, 1541.0, 2055.0, 2569.0, 3083.0]
NO_ROWS = {"flex": [], "afe": [], "imu": [], "mag": []}

INFO, DEBUG = 20, 10
DATA_LOGGER = "vexa_device_sdk.tutel.data"


def kit_cases(t):
    """(name, frame, records, buffers, callback JSON texts) for each kind of kit message."""
    dongle_app = t.DongleApp(msg_id=5, pairing_status=3)
    return [
        ("Dongle2App", kit_frame(dongle_app.SerializeToString(), DONGLE, APP),
         [[DATA_LOGGER, INFO, "Received message: Dongle2App(DongleApp { msg_id: 5, error: ErrNone, "
           "device_info: None, setup_info: None, pairing_status: Connected, ota_resp: None })"]],
         NO_ROWS, ['{"Dongle2App":{"msgId":5,"pairingStatus":"CONNECTED"}}']),
        ("App2Dongle", kit_frame(t.AppDongle(msg_id=9, msg_type=2).SerializeToString(), APP, DONGLE),
         [[DATA_LOGGER, INFO, "Received message: App2Dongle(AppDongle { msg_id: 9, msg_type: ConfigGet, "
           "device_info: None, setup_info: None, ota_cfg: None })"]],
         NO_ROWS, ['{"App2Dongle":{"msgId":9,"msgType":"CONFIG_GET"}}']),
        ("App2Sensor", kit_frame(t.AppSensor(msg_id=4).SerializeToString(), APP, SENSOR),
         [[DATA_LOGGER, INFO, "*Received message: App2Sensor(AppSensor { msg_id: 4, "]],
         NO_ROWS, ['{"App2Sensor":{"msgId":4}}']),
        ("Sensor2App AFE and IMU", kit_frame(sensor_app(t, afe=True, imu=True).SerializeToString(), SENSOR, APP),
         [], dict(NO_ROWS, afe=[AFE_ROW], imu=[IMU_ROW]), []),
        ("Sensor2App magnetometer", kit_frame(sensor_app(t, mag=True).SerializeToString(), SENSOR, APP),
         [], dict(NO_ROWS, mag=[MAG_ROW]), []),
        ("Sensor2App flex", kit_frame(sensor_app(t, flex=True).SerializeToString(), SENSOR, APP),
         [], dict(NO_ROWS, flex=[FLEX_ROW]), []),
        ("Sensor2App all four",
         kit_frame(sensor_app(t, afe=True, imu=True, mag=True, flex=True, msg_id=8).SerializeToString(), SENSOR, APP),
         [], {"flex": [FLEX_ROW], "afe": [AFE_ROW], "imu": [IMU_ROW], "mag": [MAG_ROW]}, []),
        ("Sensor2App response",
         kit_frame(t.SensorApp(msg_id=7, imu_resp=t.ImuConfResp()).SerializeToString(), SENSOR, APP),
         [], NO_ROWS, ['{"Sensor2App":{"msgId":7,"imuResp":{}}}']),
        ("Sensor2App with only fields that feed no buffer",
         kit_frame(t.SensorApp(acc_data=t.AccData(seq_num=1), imu_data2=t.ImuData(seq_num=2)).SerializeToString(),
                   SENSOR, APP),
         [], NO_ROWS, ['{"Sensor2App":{"accData":{"seqNum":1},"imuData2":{"seqNum":2}}}']),
    ]


KIT_CASE_NAMES = ["Dongle2App", "App2Dongle", "App2Sensor", "Sensor2App AFE and IMU", "Sensor2App magnetometer",
                  "Sensor2App flex", "Sensor2App all four", "Sensor2App response",
                  "Sensor2App with only fields that feed no buffer"]


def assert_records(records, expected):
    assert len(records) == len(expected), records
    for got, want in zip(records, expected):
        if want[2].startswith("*"):
            assert got[:2] == want[:2] and got[2].startswith(want[2][1:]), got
        else:
            assert got == want


@pytest.mark.parametrize("name", KIT_CASE_NAMES)
def test_each_kind_of_kit_message(python_run, pb, name):
    (case,) = [c for c in kit_cases(pb[0]) if c[0] == name]
    _, frame, records, buffers, texts = case
    out = dispatch(python_run, [frame], marker=marker_frame(pb[0]))
    assert_records(out["records"], records)
    assert out["buffers"] == buffers
    assert out["calls"] == [[DEVICE, text] for text in texts]


def test_hand_message_is_only_logged(python_run, pb):
    orvik_pb2 = pb[1]
    m = orvik_pb2.UMtrToApp()
    m.ota_resp.cmd_code = 3
    m.ota_resp.cmd_status = 5
    frame = hand_frame(m.SerializeToString(), HAND_MOTOR, HAND_APP)
    # No marker can travel on a hand parser: the second record means the first message is done.
    out = dispatch(python_run, [frame, frame], msg_type="Orvik", wait="records",
                   text="Received message, device_id", count=2)
    debug = [r for r in out["records"] if r[0] == "vexa_device_sdk.proto.enums"]
    assert len(debug) >= 1
    assert debug[0][1] == DEBUG
    assert debug[0][2].startswith(f"Received message, device_id: \"{DEVICE}\", message: Orvik(Mtr2App(UMtrToApp {{")
    assert [r for r in out["records"] if r[0] == DATA_LOGGER] == []
    assert out["calls"] == []
    assert out["buffers"] == NO_ROWS


@pytest.mark.parametrize("callback", ["no_callback", "unset"])
def test_without_a_callback_a_kit_message_gives_its_info_record_only(python_run, pb, callback):
    # None unsets the callback: later messages are dropped as if none had ever been set.
    frame = kit_frame(pb[0].DongleApp(msg_id=5).SerializeToString(), DONGLE, APP)
    out = dispatch(python_run, [frame, marker_frame(pb[0])], callback=callback, wait="records",
                   text=str(MARKER_ID))
    assert out["records"] == [[DATA_LOGGER, INFO, "Received message: Dongle2App(DongleApp { msg_id: 5, "
                                                  "error: ErrNone, device_info: None, setup_info: None, "
                                                  "pairing_status: None, ota_resp: None })"]]
    assert out["calls"] == []


def test_message_that_cannot_be_rendered_is_logged_and_not_delivered(python_run, pb):
    t = pb[0]
    bad = kit_frame(t.DongleApp(msg_id=6, pairing_status=15).SerializeToString(), DONGLE, APP)
    good = kit_frame(t.DongleApp(msg_id=7).SerializeToString(), DONGLE, APP)
    out = dispatch(python_run, [bad, good], marker=marker_frame(t))
    errors = [r for r in out["records"] if r[1] == 40]
    assert errors == [[DATA_LOGGER, 40, f"Failed to render message as JSON, device_id: {DEVICE}, "
                                        "error: Invalid variant 15"]]
    assert out["calls"] == [[DEVICE, '{"Dongle2App":{"msgId":7}}']]


@pytest.mark.parametrize("starts", [0, 1, 2, 3])
def test_repeated_starts_deliver_each_message_once(python_run, pb, starts):
    t = pb[0]
    frames = [kit_frame(t.DongleApp(msg_id=11).SerializeToString(), DONGLE, APP),
              kit_frame(sensor_app(t, flex=True).SerializeToString(), SENSOR, APP)]
    # One dispatch task per parser however often it is started. Without a start nothing will
    # ever arrive; after the marker, a moment in which a stray delivery could show itself.
    out = dispatch(python_run, frames, starts=starts, marker=marker_frame(t), count=min(starts, 1), settle=0.2)
    delivered = min(starts, 1)
    assert out["calls"] == [[DEVICE, '{"Dongle2App":{"msgId":11}}']] * delivered
    assert out["buffers"]["flex"] == [FLEX_ROW] * delivered
    # The parser itself logs its messages, but only a started stream dispatches them.
    assert len([r for r in out["records"] if r[0] == DATA_LOGGER]) == delivered


def test_callback_that_raises_is_logged_and_still_called_for_every_message(python_run, pb):
    t = pb[0]
    frames = [kit_frame(t.DongleApp(msg_id=i).SerializeToString(), DONGLE, APP) for i in (1, 2, 3)]
    # The records are waited for themselves: each reaches logging soon after its call, on the
    # records' own thread, and the calls after it need not wait for that.
    out = dispatch(python_run, frames, marker=marker_frame(t), callback="raising", wait="records",
                   text="msg_resp_callback raised", count=3)
    assert [c[1] for c in out["calls"]] == ['{"Dongle2App":{"msgId":%d}}' % i for i in (1, 2, 3)]
    errors = [r for r in out["records"] if r[1] == 40]
    assert errors == [["vexa_device_sdk.python.callback", 40,
                       'msg_resp_callback raised ValueError: rejected {"Dongle2App":{"msgId":%d}}' % i]
                      for i in (1, 2, 3)]


@pytest.mark.parametrize("value, error", [
    ("5", "TypeError: 'int' object is not callable"),
    ("lambda: None", "TypeError: <lambda>() takes 0 positional arguments but 2 were given"),
])
def test_a_stored_object_that_cannot_take_the_call_fails_each_delivery_alone(python_run, pb, value, error):
    t = pb[0]
    frames = [kit_frame(t.DongleApp(msg_id=i).SerializeToString(), DONGLE, APP) for i in (1, 2)]
    out = dispatch(python_run, frames + [marker_frame(t)], callback="stored", stored=value, wait="records",
                   text="msg_resp_callback raised", count=3)
    errors = [r for r in out["records"] if r[1] == 40]
    # The marker's delivery fails too: three deliveries, three records, and the process lives on.
    assert errors == [["vexa_device_sdk.python.callback", 40, "msg_resp_callback raised " + error]] * 3


def test_callback_may_replace_itself_from_the_next_message_on(python_run, pb):
    t = pb[0]
    frames = [kit_frame(t.DongleApp(msg_id=i).SerializeToString(), DONGLE, APP) for i in (1, 2)]
    out = dispatch(python_run, frames, marker=marker_frame(t), callback="replacing")
    assert out["calls"] == [["first", '{"Dongle2App":{"msgId":1}}'], ["second", '{"Dongle2App":{"msgId":2}}']]


def test_receiver_that_falls_behind_logs_the_loss_and_goes_on(python_run, pb, tmp_path):
    t = pb[0]
    capacity, extra = 16384, 10
    last = capacity + extra  # ids 2..last, then the marker: capacity + extra messages after id 1
    stream = tmp_path / "frames.bin"
    stream.write_bytes(b"".join(kit_frame(t.DongleApp(msg_id=i).SerializeToString(), DONGLE, APP)
                                for i in range(2, last + 1)) + marker_frame(t))
    # The callback holds the task on message 1 while the rest are fed: the channel keeps
    # `capacity` of them, so exactly `extra` are lost for this receiver.
    first = kit_frame(t.DongleApp(msg_id=1).SerializeToString(), DONGLE, APP)
    out = dispatch(python_run, [first], callback="holding_the_first", wait="feed_while_held", stream=str(stream),
                   chunk=30000)
    # (Logging may fall behind the flood of records too: its own count comes from another logger.)
    warnings = [r for r in out["records"] if r[1] == 30 and r[0] == DATA_LOGGER]
    assert warnings == [[DATA_LOGGER, 30, f"Message dispatch fell behind, messages lost: {extra}"]]
    ids = [int(c[1].split(":")[2].rstrip("}")) for c in out["calls"]]
    # Message 1, then from the oldest still held after the loss through to the last one.
    assert ids == [1] + list(range(2 + extra, last + 1))
