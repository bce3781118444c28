"""Type properties shared by every class of the module, checked over all of them."""
import weakref

import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import ble, orvik, tutel

MODULES = [sdk, ble, tutel, orvik]
CLASSES = [getattr(m, n) for m in MODULES for n in m.__all__ if isinstance(getattr(m, n), type)]
NO_CONSTRUCTOR = {"LogLevel", "RegisterAddressV1", "RegisterAddressV2", "MessageStream", "PyTcpStream",
                  "LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter"}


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


def some_instance(cls):
    if cls.__name__ in RECORDS:
        return RECORDS[cls.__name__]()
    for name, value in vars(cls).items():
        if isinstance(value, cls):
            return value
    pytest.skip(f"no ready-made instance of {cls.__name__}")


def test_the_registry_is_not_empty():
    assert len(CLASSES) >= 29


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_type_properties(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_documentation_is_the_text_signature_alone(cls):
    if cls.__name__ in NO_CONSTRUCTOR:
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
    else:
        assert cls.__doc__ == ""
        assert cls.__text_signature__.startswith("(")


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
