"""The information and settings records: constructors, read-only fields, text forms."""
import pytest

from vexa_device_sdk import orvik

PressNone = getattr(orvik.PressState, "None")
LedNone = getattr(orvik.LedMode, "None")

# (class, constructor arguments, fields, description)
RECORDS = [
    (orvik.DeviceInfo, (orvik.SkuType.SmallLeft, "", ""),
     dict(sku_type=orvik.SkuType.SmallLeft, serial_number="", firmware_version=""),
     "DeviceInfo { sku_type: SmallLeft, serial_number: , firmware_version:  }"),
    (orvik.DeviceInfo, (orvik.SkuType.MediumRight, 'S"N\u00e9', "V1"),
     dict(sku_type=orvik.SkuType.MediumRight, serial_number='S"N\u00e9', firmware_version="V1"),
     'DeviceInfo { sku_type: MediumRight, serial_number: S"N\u00e9, firmware_version: V1 }'),
    (orvik.SerialPortCfg, (255, orvik.Baudrate.Baud460800),
     dict(slave_id=255, baudrate=orvik.Baudrate.Baud460800),
     "SerialPortCfg { slave_id: 255, baudrate: Baud460800 }"),
    (orvik.LedInfo, (orvik.LedColor.RGB, orvik.LedMode.Blink0_5Hz),
     dict(color=orvik.LedColor.RGB, mode=orvik.LedMode.Blink0_5Hz),
     "LedInfo { color: RGB, mode: Blink0_5Hz }"),
    (orvik.ButtonPressEvent, (-5, 0, orvik.PressState.Down),
     dict(timestamp=-5, button_id=0, press_state=orvik.PressState.Down),
     "ButtonPressEvent { timestamp: -5, button_id: 0, press_state: Down }"),
    (orvik.TurboConfig, (65535, 0), dict(interval=65535, duration=0),
     "TurboConfig { interval: 65535, duration: 0 }"),
]


@pytest.mark.parametrize("cls, args, fields, text", RECORDS)
def test_fields_and_text_form(cls, args, fields, text):
    record = cls(*args)
    for name, value in fields.items():
        got = getattr(record, name)
        assert got == value and type(got) is type(value)
    assert record.description == text
    if cls is orvik.DeviceInfo:
        assert record.desc() == text
    else:
        assert not hasattr(record, "desc")
    for name in list(fields) + ["description", "other"]:
        with pytest.raises(AttributeError):
            setattr(record, name, 1)


def test_keywords_in_any_order():
    turbo = orvik.TurboConfig(duration=2000, interval=100)
    assert (turbo.interval, turbo.duration) == (100, 2000)
    assert turbo.description == "TurboConfig { interval: 100, duration: 2000 }"


def test_records_compare_by_identity_and_enum_fields_are_new_objects():
    a = orvik.DeviceInfo(orvik.SkuType.SmallLeft, "", "")
    b = orvik.DeviceInfo(orvik.SkuType.SmallLeft, "", "")
    assert a != b and a == a
    first, second = a.sku_type, a.sku_type
    assert first is not second and first == second == orvik.SkuType.SmallLeft
    assert repr(a).startswith("<builtins.DeviceInfo object at ")


@pytest.mark.parametrize("make, error, text", [
    (lambda: orvik.LedInfo(1, 2), TypeError, "argument 'color': 'int' object cannot be converted to 'LedColor'"),
    (lambda: orvik.SerialPortCfg(1, 115200), TypeError,
     "argument 'baudrate': 'int' object cannot be converted to 'Baudrate'"),
    (lambda: orvik.SerialPortCfg(256, orvik.Baudrate.Baud460800), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: orvik.TurboConfig(65536, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: orvik.TurboConfig(-1, 0), OverflowError, "out of range integral type conversion attempted"),
    (lambda: orvik.DeviceInfo(orvik.SkuType.SmallLeft, b"sn", ""), TypeError, "argument 'serial_number': "),
    (lambda: orvik.DeviceInfo((1,), "", ""), TypeError, "argument 'sku_type': 'tuple' object"),
    (lambda: orvik.ButtonPressEvent(2 ** 31, 0, PressNone), OverflowError, ""),
    (lambda: orvik.ButtonPressEvent(0, 0, 0), TypeError, "argument 'press_state': "),
    (lambda: orvik.TurboConfig(1), TypeError, "TurboConfig.__new__() missing 1 required positional argument: 'duration'"),
])
def test_constructor_errors(make, error, text):
    with pytest.raises(error) as e:
        make()
    assert str(e.value).startswith(text)


def test_documentation():
    assert orvik.DeviceInfo.__text_signature__ == "(sku_type, serial_number, firmware_version)"
    assert orvik.SerialPortCfg.__text_signature__ == "(slave_id, baudrate)"
    assert orvik.ButtonPressEvent.__text_signature__ == "(timestamp, button_id, press_state)"
    assert orvik.DeviceInfo.sku_type.__doc__ == "Hand SKU"
    assert orvik.SerialPortCfg.baudrate.__doc__ == "Baud rate for the serial communication"
    assert orvik.SerialPortCfg.slave_id.__doc__.splitlines() == [
        "Slave ID for the protocol",
        "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address",
        "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for "
        "control commands)",
    ]
    assert orvik.DeviceInfo.desc.__text_signature__ == "($self)"


def test_values_at_the_edges_are_accepted():
    assert orvik.ButtonPressEvent(-2 ** 31, 2 ** 31 - 1, PressNone).description == (
        "ButtonPressEvent { timestamp: -2147483648, button_id: 2147483647, press_state: None }")
    assert orvik.LedInfo(orvik.LedColor.Unchanged, LedNone).description == "LedInfo { color: Unchanged, mode: None }"
