"""Type properties shared by every class of the module, checked over all of them."""
import os
import weakref

import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel

MODULES = [sdk, ble, tutel, orvik]
CLASSES = [getattr(m, n) for m in MODULES for n in m.__all__ if isinstance(getattr(m, n), type)]

# Every class the module shows Python: the module that holds it, in the order the module adds
# its classes, and its constructor's text signature (None: no constructor, no documentation).
REGISTRY = [
    ("LogLevel", sdk, None),
    ("MsgType", sdk, "(value)"),
    ("NoiseTypes", sdk, "(value)"),
    ("DownsamplingOperations", sdk, "(value)"),
    ("MessageParser", sdk, "(device_id, msg_type)"),
    ("MessageStream", sdk, None),
    ("PyTcpClient", sdk, "(addr, port)"),
    ("PyTcpStream", sdk, None),
    ("PySerialStream", sdk, "(port_name, baudrate)"),
    ("LowPassFilter", sdk, None),
    ("HighPassFilter", sdk, None),
    ("BandPassFilter", sdk, None),
    ("BandStopFilter", sdk, None),
    ("CentralAdapterState", ble, "(value)"),
    ("ConnectionState", ble, "(value)"),
    ("SamplingRate", tutel, "(value)"),
    ("AfeSampleRate", tutel, "(value)"),
    ("TutelImuSampleRate", tutel, "(value)"),
    ("MagSampleRate", tutel, "(value)"),
    ("CtrlBoxPort", tutel, "(value)"),
    ("PyTutelDevice", tutel, "(port_name, baudrate)"),
    ("OrvikFirmwareType", orvik, "(value)"),
    ("Baudrate", orvik, "(value)"),
    ("BaudrateCAN", orvik, "(value)"),
    ("OrvikError", orvik, "(value)"),
    ("SkuType", orvik, "(value)"),
    ("FingerId", orvik, "(value)"),
    ("FingerUnitMode", orvik, "(value)"),
    ("MotorState", orvik, "(value)"),
    ("LedMode", orvik, "(value)"),
    ("LedColor", orvik, "(value)"),
    ("ForceLevel", orvik, "(value)"),
    ("PressState", orvik, "(value)"),
    ("ActionSequenceId", orvik, "(value)"),
    ("ActionCmd", orvik, "(value)"),
    ("ActionStatus", orvik, "(value)"),
    ("DfuState", orvik, "(value)"),
    ("RegisterAddressV1", orvik, None),
    ("RegisterAddressV2", orvik, None),
    ("PyModbusClient", orvik, "(port_name, baudrate, slave_id)"),
    ("SerialPortCfg", orvik, "(slave_id, baudrate)"),
    ("DeviceInfo", orvik, "(sku_type, serial_number, firmware_version)"),
    ("MotorStatusData", orvik, "(positions, speeds, currents, states)"),
    ("TouchSensorStatus", orvik, "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, mutual_proximity, status)"),
    ("TouchRawData", orvik, "(thumb, index, middle, ring, pinky)"),
    ("LedInfo", orvik, "(color, mode)"),
    ("ButtonPressEvent", orvik, "(timestamp, button_id, press_state)"),
    ("ActionSequenceItem", orvik, "(index, duration, positions, speeds, strengths)"),
    ("ActionSequence", orvik, "(action_id, data)"),
    ("TurboConfig", orvik, "(interval, duration)"),
    ("BLEDeviceInfo", None, None),
    ("ScanResult", None, None),
]
SIGNATURES = {name: signature for name, _, signature in REGISTRY}
NO_CONSTRUCTOR = {name for name, _, signature in REGISTRY if signature is None}


# Records are made through their constructors; enum classes offer their variants.
RECORDS = {
    "SerialPortCfg": lambda: orvik.SerialPortCfg(1, orvik.Baudrate.Baud115200),
    "DeviceInfo": lambda: orvik.DeviceInfo(orvik.SkuType.MediumRight, "SN1", "1.0.0"),
    "LedInfo": lambda: orvik.LedInfo(orvik.LedColor.R, orvik.LedMode.Keep),
    "ButtonPressEvent": lambda: orvik.ButtonPressEvent(1, 2, orvik.PressState.Down),
    "TurboConfig": lambda: orvik.TurboConfig(10, 20),
    "MotorStatusData": lambda: orvik.MotorStatusData([0] * 6, [0] * 6, [0] * 6, [0] * 6),
    "TouchRawData": lambda: orvik.TouchRawData([], [], [], [], []),
    "TouchSensorStatus": lambda: orvik.TouchSensorStatus(*range(13)),
    "ActionSequenceItem": lambda: orvik.ActionSequenceItem(0, 100, [0] * 6, [0] * 6, [0] * 6),
    "ActionSequence": lambda: orvik.ActionSequence(
        orvik.ActionSequenceId.CustomGesture1, [orvik.ActionSequenceItem(0, 100, [0] * 6, [0] * 6, [0] * 6)]),
}


def open_client():
    """A hand client on a pseudo-terminal nobody answers: enough for an instance to look at."""
    master, slave = os.openpty()
    try:
        return orvik.PyModbusClient(os.ttyname(slave), 115200, 1)
    finally:
        os.close(slave)
        os.close(master)


# Classes whose instances need more than a constructor call with plain values.
OBJECTS = {
    "MessageParser": lambda: sdk.MessageParser("dev-1", sdk.MsgType.Tutel),
    "PyTcpClient": lambda: sdk.PyTcpClient("127.0.0.1", 8080),
    "PyModbusClient": open_client,
    "PySerialStream": lambda: sdk.PySerialStream("/dev/vexa-no-such-port", 115200),
    "PyTutelDevice": lambda: tutel.PyTutelDevice("/dev/vexa-no-such-port", 115200),
}


def some_instance(cls):
    if cls.__name__ in OBJECTS:
        return OBJECTS[cls.__name__]()
    if cls.__name__ in RECORDS:
        return RECORDS[cls.__name__]()
    for name, value in vars(cls).items():
        if isinstance(value, cls):
            return value
    pytest.skip(f"no ready-made instance of {cls.__name__}")


def test_the_registry_is_not_empty():
    assert len(CLASSES) >= 29


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_each_module_adds_registered_classes_in_registry_order(module):
    added = [n for n in module.__all__ if isinstance(getattr(module, n), type)]
    registered = [name for name, m, _ in REGISTRY if m is module]
    assert [n for n in registered if n in added] == added


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_type_properties(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_documentation_is_the_text_signature_alone(cls):
    signature = SIGNATURES[cls.__name__]
    if signature is None:
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
    else:
        assert cls.__doc__ == ""
        assert cls.__text_signature__ == signature


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_have_no_dict_and_no_weak_references(cls):
    obj = some_instance(cls)
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", sorted(NO_CONSTRUCTOR & {c.__name__ for c in CLASSES}))
def test_classes_without_constructor_refuse_calls(name):
    cls = next(c for c in CLASSES if c.__name__ == name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"


def test_class_attributes_can_be_rebound():
    original = orvik.FingerId.Thumb
    try:
        orvik.FingerId.Thumb = 0
        assert orvik.FingerId.Thumb == 0
    finally:
        orvik.FingerId.Thumb = original
    assert orvik.FingerId.Thumb is original


def test_log_level():
    L = sdk.LogLevel
    assert [int(L.Error), int(L.Warn), int(L.Info), int(L.Debug), int(L.Trace)] == [0, 1, 2, 3, 4]
    assert repr(L.Warn) == "LogLevel.Warn"
    assert L.Error == 0 and not (L.Trace == 5)
    with pytest.raises(AttributeError):
        L.Info.int_value
    with pytest.raises(TypeError, match="^No constructor defined for LogLevel$"):
        L(2)
