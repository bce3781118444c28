"""Every enum class seen from Python: variants and numbers, texts, equality, construction, refusals.

The expected tables below are written out by hand from the protocol vocabulary; they are not
derived from the C++ tables, so a slip on either side shows up here as a failure.
"""
import enum
import itertools
import operator

import pytest

import vexa_device_sdk
from support.arg_support import Index
from vexa_device_sdk import ble, orvik, tutel

# --------------------------------------------------------------------------------------------------
# Expected tables: (variant, number) in declaration order.
# --------------------------------------------------------------------------------------------------

LOG_LEVEL = [("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)]

MSG_TYPE = [
    ("Pellow", 0), ("Quorin", 1), ("Tarsel", 3), ("TarselV1_5", 4), ("Brisel", 5), ("BriselV2", 6),
    ("Dunmar", 2), ("Fenli", 7), ("ZUV", 8), ("Gosta", 9), ("Orvik", 10), ("Halvec", 11),
    ("Tutel", 12), ("Nessa", 13), ("Sorvan", 15), ("Ilvo", 16),
]

NOISE_TYPES = [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)]

DOWNSAMPLING_OPERATIONS = [
    ("Mean", 0), ("Median", 1), ("Max", 2), ("Min", 3), ("Sum", 4), ("First", 5), ("Last", 6),
    ("Extremes", 7),
]

CENTRAL_ADAPTER_STATE = [("Unknown", 0), ("PoweredOn", 1), ("PoweredOff", 2)]

CONNECTION_STATE = [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2), ("Disconnected", 3)]

SAMPLING_RATE = [
    ("SAMPLING_RATE_NONE", 0), ("SAMPLING_RATE_OFF", 1), ("SAMPLING_RATE_25", 2),
    ("SAMPLING_RATE_50", 3), ("SAMPLING_RATE_100", 4), ("SAMPLING_RATE_200", 5),
]

AFE_SAMPLE_RATE = [
    ("AFE_SR_INVALID", 0), ("AFE_SR_OFF", 1), ("AFE_SR_125", 2), ("AFE_SR_250", 3),
    ("AFE_SR_500", 4), ("AFE_SR_1000", 5), ("AFE_SR_2000", 6),
]

TUTEL_IMU_SAMPLE_RATE = [
    ("IMU_SR_UNUSED", 0), ("IMU_SR_OFF", 1), ("IMU_SR_25", 2), ("IMU_SR_50", 3), ("IMU_SR_100", 4),
    ("IMU_SR_400", 5),
]

MAG_SAMPLE_RATE = [
    ("MAG_SR_UNUSED", 0), ("MAG_SR_OFF", 1), ("MAG_SR_10", 2), ("MAG_SR_20", 3), ("MAG_SR_50", 4),
    ("MAG_SR_100", 5),
]

CTRL_BOX_PORT = [
    ("PORT_NONE", 0), ("PORT_A", 1), ("PORT_B", 2), ("PORT_C", 3), ("PORT_D", 4), ("PORT_E", 5),
    ("PORT_F", 6),
]

ORVIK_FIRMWARE_TYPE = [("RS485Protobuf", 0), ("V1Standard", 1), ("V1Touch", 2), ("V2Standard", 3)]

BAUDRATE = [("Baud115200", 0), ("Baud57600", 1), ("Baud19200", 2), ("Baud460800", 3)]

BAUDRATE_CAN = [
    ("Baud100Kbps", 0), ("Baud125Kbps", 1), ("Baud200Kbps", 2), ("Baud250Kbps", 3),
    ("Baud400Kbps", 4), ("Baud500Kbps", 5), ("Baud800Kbps", 6), ("Baud1Mbps", 7), ("Baud2Mbps", 8),
    ("Baud4Mbps", 9), ("Baud5Mbps", 10),
]

ORVIK_ERROR = [
    ("None", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3), ("ParseFailed", 4),
    ("AllocFailed", 5), ("ReadFailed", 6), ("OperationFailed", 7), ("SystemIsBusy", 11),
]

SKU_TYPE = [("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)]

FINGER_ID = [("Thumb", 1), ("ThumbAux", 2), ("Index", 3), ("Middle", 4), ("Ring", 5), ("Pinky", 6)]

FINGER_UNIT_MODE = [("Normalized", 0), ("Physical", 1)]

MOTOR_STATE = [("Idle", 0), ("Running", 1), ("Stall", 2), ("Turbo", 3)]

LED_MODE = [
    ("None", 0), ("Shutdown", 1), ("Keep", 2), ("Blink", 3), ("OneShot", 4), ("Blink0_5Hz", 5),
    ("Blink2Hz", 6),
]

LED_COLOR = [
    ("Unchanged", 0), ("R", 1), ("G", 2), ("RG", 3), ("B", 4), ("RB", 5), ("GB", 6), ("RGB", 7),
]

FORCE_LEVEL = [("Small", 1), ("Normal", 2), ("Full", 3)]

PRESS_STATE = [("None", 0), ("Down", 1), ("Up", 2)]

ACTION_SEQUENCE_ID = [
    ("DefaultGestureOpen", 1), ("DefaultGestureFist", 2), ("DefaultGesturePinchTwo", 3),
    ("DefaultGesturePinchThree", 4), ("DefaultGesturePinchSide", 5), ("DefaultGesturePoint", 6),
    ("CustomGesture1", 10), ("CustomGesture2", 11), ("CustomGesture3", 12), ("CustomGesture4", 13),
    ("CustomGesture5", 14), ("CustomGesture6", 15),
]

ACTION_CMD = [
    ("SetStart", 1), ("SetFinish", 2), ("ReadStart", 3), ("ReadFinish", 4), ("Save", 5), ("Run", 6),
]

ACTION_STATUS = [("Idle", 0), ("Running", 1), ("Completed", 2), ("Error", 3)]

DFU_STATE = [
    ("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3), ("Completed", 4), ("Aborted", 5),
]

REGISTER_ADDRESS_V2 = [
    # device, factory and upgrade
    ("EnterOta", 900), ("SkuType", 901), ("ResetGesture", 902), ("ResetSettings", 903),
    ("SetFactoryKey", 910), ("SetSn", 920),
    # finger currents, limits and unit mode
    ("ThumbFlexCurrent", 930), ("ThumbAuxCurrent", 931), ("IndexCurrent", 932),
    ("MiddleCurrent", 933), ("RingCurrent", 934), ("PinkyCurrent", 935),
    ("ThumbAuxLockCurrent", 936), ("UnitMode", 937), ("FingerMinPosition", 938),
    ("FingerMaxPosition", 940), ("FingerMaxSpeed", 942), ("FingerMaxCurrent", 944),
    ("FingerMinPositionRead", 946), ("FingerMaxPositionRead", 952), ("FingerMaxSpeedRead", 958),
    ("FingerMaxCurrentRead", 964),
    # settings and commands
    ("SlaveId", 1000), ("Baudrate", 1001), ("BaudrateCAN", 1002), ("SetReboot", 1009),
    ("PositionAndTime", 1010), ("PositionAndSpeed", 1022), ("Speed", 1034), ("Current", 1040),
    ("Pwm", 1046), ("PositionAndTimeSingle", 1052), ("PositionAndSpeedSingle", 1055),
    ("SpeedSingle", 1058), ("CurrentSingle", 1060), ("PwmSingle", 1062), ("Led", 1064),
    ("Turbo", 1065), ("TurboInterval", 1066), ("AutoCalibration", 1068),
    ("ManualCalibration", 1069), ("PositionByPercent", 1070), ("ActionCmd", 1098),
    ("ActionNum", 1099), ("ActionData", 1100),
    # status
    ("GetNowPosition", 2000), ("GetNowSpeed", 2006), ("GetNowCurrent", 2012),
    ("GetMotorState", 2018), ("GetButtonStatus", 2025),
    # versions and serial number
    ("GetFwVersion", 3000), ("GetSn", 3010),
]

# Touch-sensor readings of the first generation as a grid: one row per field, one column per
# finger (thumb, index, middle, ring, pinky); None where the finger lacks the field. Class order
# is finger by finger, and within a finger the rows in this order.
TOUCH_FINGERS = ("Thumb", "Index", "Middle", "Ring", "Pinky")
TOUCH_FIELDS = [
    ("NormalForce1",         4000, 4009, 4025, 4041, 4057),
    ("TangentialForce1",     4001, 4010, 4026, 4042, 4058),
    ("TangentialDirection1", 4002, 4011, 4027, 4043, 4059),
    ("NormalForce2",         4003, 4012, 4028, 4044, 4060),
    ("TangentialForce2",     4004, 4013, 4029, 4045, 4061),
    ("TangentialDirection2", 4005, 4014, 4030, 4046, 4062),
    ("NormalForce3",         None, 4015, 4031, 4047, None),
    ("TangentialForce3",     None, 4016, 4032, 4048, None),
    ("TangentialDirection3", None, 4017, 4033, 4049, None),
    ("SelfProximity1",       4006, 4018, 4034, 4050, 4063),
    ("SelfProximity2",       None, 4020, 4036, 4052, None),
    ("MutualProximity",      None, 4022, 4038, 4054, 4065),
    ("Status",               4008, 4024, 4040, 4056, 4067),
]
# The one name that does not follow Get + finger + field.
TOUCH_NAME_EXCEPTIONS = {("Pinky", "MutualProximity"): "GetPinkyMutualProximity1"}


def _touch_readings():
    out = []
    for column, finger in enumerate(TOUCH_FINGERS, start=1):
        for row in TOUCH_FIELDS:
            number = row[column]
            if number is not None:
                name = TOUCH_NAME_EXCEPTIONS.get((finger, row[0]), "Get" + finger + row[0])
                out.append((name, number))
    return out


REGISTER_ADDRESS_V1 = [
    # device, factory and upgrade
    ("EnterOta", 900), ("SkuType", 901), ("SetFactoryKey", 910), ("SetSn", 920),
    # stall and PWM settings
    ("StallDuration", 936), ("PwmSmall", 942), ("PwmNormal", 948), ("PwmFull", 954),
    ("StallCurrentSmall", 960), ("StallCurrentNormal", 966), ("StallCurrentFull", 972),
    # settings and commands
    ("SlaveId", 1000), ("Baudrate", 1001), ("Force", 1002), ("SetReboot", 1009),
    ("Position", 1010), ("Speed", 1016), ("Led", 1022), ("Current", 1023), ("Turbo", 1030),
    ("TurboInterval", 1031), ("TurboDuration", 1032), ("AutoCalibration", 1033),
    ("ManualCalibration", 1034), ("ActionCmd", 1098), ("ActionNum", 1099), ("ActionData", 1100),
    # status
    ("GetNowPosition", 2000), ("GetNowSpeed", 2006), ("GetNowCurrent", 2012),
    ("GetMotorState", 2018), ("GetVoltage", 2024), ("GetButtonStatus", 2025),
    # versions and serial number
    ("GetFwVersion", 3000), ("GetSn", 3010),
] + _touch_readings() + [
    # touch-sensor commands, version and raw data
    ("SetThumbReset", 4100), ("SetIndexReset", 4101), ("SetMiddleReset", 4102),
    ("SetRingReset", 4103), ("SetPinkyReset", 4104), ("SetThumbCalibration", 4105),
    ("SetIndexCalibration", 4106), ("SetMiddleCalibration", 4107), ("SetRingCalibration", 4108),
    ("SetPinkyCalibration", 4109), ("SetTouchEnabledThumb", 4110), ("SetTouchEnabledIndex", 4111),
    ("SetTouchEnabledMiddle", 4112), ("SetTouchEnabledRing", 4113),
    ("SetTouchEnabledPinky", 4114), ("GetTouchFwVersion", 4200), ("GetTouchRawDataThumb", 4300),
    ("GetTouchRawDataIndex", 4322), ("GetTouchRawDataMiddle", 4344),
    ("GetTouchRawDataRing", 4366), ("GetTouchRawDataPinky", 4388),
]

# How the two register generations relate, listed on their own (a second, independent account of
# the two maps above).
REGISTERS_SAME_IN_BOTH = {
    "EnterOta": 900, "SkuType": 901, "SetFactoryKey": 910, "SetSn": 920, "SlaveId": 1000,
    "Baudrate": 1001, "SetReboot": 1009, "ActionCmd": 1098, "ActionNum": 1099, "ActionData": 1100,
    "GetNowPosition": 2000, "GetNowSpeed": 2006, "GetNowCurrent": 2012, "GetMotorState": 2018,
    "GetButtonStatus": 2025, "GetFwVersion": 3000, "GetSn": 3010,
}
REGISTERS_MOVED = {  # name: (first generation, second generation)
    "Speed": (1016, 1034), "Led": (1022, 1064), "Current": (1023, 1040), "Turbo": (1030, 1065),
    "TurboInterval": (1031, 1066), "AutoCalibration": (1033, 1068),
    "ManualCalibration": (1034, 1069),
}
REGISTERS_RENAMED = {  # number: (first-generation name, second-generation name)
    936: ("StallDuration", "ThumbAuxLockCurrent"), 942: ("PwmSmall", "FingerMaxSpeed"),
    1002: ("Force", "BaudrateCAN"), 1010: ("Position", "PositionAndTime"),
    1022: ("Led", "PositionAndSpeed"), 1034: ("ManualCalibration", "Speed"),
}
REGISTERS_ONLY_V1_BELOW_4000 = {
    "StallDuration", "PwmSmall", "PwmNormal", "PwmFull", "StallCurrentSmall", "StallCurrentNormal",
    "StallCurrentFull", "Force", "Position", "TurboDuration", "GetVoltage",
}
REGISTERS_ONLY_V2 = {
    "ResetGesture", "ResetSettings", "ThumbFlexCurrent", "ThumbAuxCurrent", "IndexCurrent",
    "MiddleCurrent", "RingCurrent", "PinkyCurrent", "ThumbAuxLockCurrent", "UnitMode",
    "FingerMinPosition", "FingerMaxPosition", "FingerMaxSpeed", "FingerMaxCurrent",
    "FingerMinPositionRead", "FingerMaxPositionRead", "FingerMaxSpeedRead", "FingerMaxCurrentRead",
    "BaudrateCAN", "PositionAndTime", "PositionAndSpeed", "Pwm", "PositionAndTimeSingle",
    "PositionAndSpeedSingle", "SpeedSingle", "CurrentSingle", "PwmSingle", "PositionByPercent",
}


class ExpectedEnum:
    """What a test needs to know about one enum class."""

    def __init__(self, module, name, variants, *, constructible=True, width=8):
        self.module = module
        self.name = name
        self.variants = variants
        self.constructible = constructible
        self.width = width

    @property
    def cls(self):
        return getattr(self.module, self.name)

    @property
    def top(self):
        return (1 << self.width) - 1

    def __repr__(self):
        return self.name


ENUMS = [
    ExpectedEnum(vexa_device_sdk, "LogLevel", LOG_LEVEL, constructible=False),
    ExpectedEnum(vexa_device_sdk, "MsgType", MSG_TYPE),
    ExpectedEnum(vexa_device_sdk, "NoiseTypes", NOISE_TYPES),
    ExpectedEnum(vexa_device_sdk, "DownsamplingOperations", DOWNSAMPLING_OPERATIONS),
    ExpectedEnum(ble, "CentralAdapterState", CENTRAL_ADAPTER_STATE),
    ExpectedEnum(ble, "ConnectionState", CONNECTION_STATE),
    ExpectedEnum(tutel, "SamplingRate", SAMPLING_RATE),
    ExpectedEnum(tutel, "AfeSampleRate", AFE_SAMPLE_RATE),
    ExpectedEnum(tutel, "TutelImuSampleRate", TUTEL_IMU_SAMPLE_RATE),
    ExpectedEnum(tutel, "MagSampleRate", MAG_SAMPLE_RATE),
    ExpectedEnum(tutel, "CtrlBoxPort", CTRL_BOX_PORT),
    ExpectedEnum(orvik, "OrvikFirmwareType", ORVIK_FIRMWARE_TYPE),
    ExpectedEnum(orvik, "Baudrate", BAUDRATE),
    ExpectedEnum(orvik, "BaudrateCAN", BAUDRATE_CAN),
    ExpectedEnum(orvik, "OrvikError", ORVIK_ERROR),
    ExpectedEnum(orvik, "SkuType", SKU_TYPE),
    ExpectedEnum(orvik, "FingerId", FINGER_ID),
    ExpectedEnum(orvik, "FingerUnitMode", FINGER_UNIT_MODE),
    ExpectedEnum(orvik, "MotorState", MOTOR_STATE),
    ExpectedEnum(orvik, "LedMode", LED_MODE),
    ExpectedEnum(orvik, "LedColor", LED_COLOR),
    ExpectedEnum(orvik, "ForceLevel", FORCE_LEVEL),
    ExpectedEnum(orvik, "PressState", PRESS_STATE),
    ExpectedEnum(orvik, "ActionSequenceId", ACTION_SEQUENCE_ID),
    ExpectedEnum(orvik, "ActionCmd", ACTION_CMD),
    ExpectedEnum(orvik, "ActionStatus", ACTION_STATUS),
    ExpectedEnum(orvik, "DfuState", DFU_STATE),
    ExpectedEnum(orvik, "RegisterAddressV1", REGISTER_ADDRESS_V1, constructible=False, width=16),
    ExpectedEnum(orvik, "RegisterAddressV2", REGISTER_ADDRESS_V2, constructible=False, width=16),
]
CONSTRUCTIBLE = [s for s in ENUMS if s.constructible]
NOT_CONSTRUCTIBLE = [s for s in ENUMS if not s.constructible]

by_class = pytest.mark.parametrize("want", ENUMS, ids=repr)
by_constructible_class = pytest.mark.parametrize("want", CONSTRUCTIBLE, ids=repr)
by_unconstructible_class = pytest.mark.parametrize("want", NOT_CONSTRUCTIBLE, ids=repr)

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

# Shorthands for the case tables further down.
V, O, T, B = vexa_device_sdk, orvik, tutel, ble
R1, R2 = orvik.RegisterAddressV1, orvik.RegisterAddressV2


# --------------------------------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------------------------------

class BadIndex:
    def __index__(self):
        raise ValueError("no number here")


class EqualsEverything:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = None


def variants_of(want):
    """The variant attributes of the live class, in the order of the class dictionary."""
    cls = want.cls
    return [(k, v) for k, v in vars(cls).items() if isinstance(v, cls)]


def breakdown(call):
    """Runs `call`, which must break down; returns the exception that reached Python."""
    with pytest.raises(BaseException) as e:
        call()
    assert not isinstance(e.value, Exception), f"{type(e.value).__name__} is an Exception: {e.value!r}"
    return e.value


def expected_name(want, number):
    return {n: name for name, n in want.variants}[number]


def expected_variant(want, number):
    """The variant name the constructor gives for `number`, or None when it must refuse it."""
    return {n: name for name, n in want.variants}.get(number)


# --------------------------------------------------------------------------------------------------
# Variants, numbers and texts
# --------------------------------------------------------------------------------------------------

@by_class
def test_class_is_listed_by_its_module(want):
    assert want.name in want.module.__all__
    assert isinstance(want.cls, type)
    assert want.cls.__name__ == want.name


@by_class
def test_variants_in_declaration_order(want):
    assert [k for k, _ in variants_of(want)] == [name for name, _ in want.variants]


@by_class
def test_variant_numbers(want):
    got = [(k, int(v)) for k, v in variants_of(want)]
    assert got == want.variants
    assert all(type(int(v)) is int for _, v in variants_of(want))


@by_class
def test_numbers_fit_the_width_and_are_distinct(want):
    numbers = [int(v) for _, v in variants_of(want)]
    assert len(set(numbers)) == len(numbers)
    assert all(0 <= n <= want.top for n in numbers)


@by_class
def test_repr_str_and_format_give_class_dot_variant(want):
    for name, _ in want.variants:
        v = getattr(want.cls, name)
        text = want.name + "." + name
        assert repr(v) == text
        assert str(v) == text
        assert f"{v}" == text
        assert format(v, "") == text


@by_class
def test_variant_attributes_are_made_once(want):
    cls = want.cls
    for name, _ in want.variants:
        first = getattr(cls, name)
        assert getattr(cls, name) is first
        assert vars(cls)[name] is first
        assert type(first) is cls


@by_constructible_class
def test_int_value_is_the_number_and_read_only(want):
    for name, number in want.variants:
        v = getattr(want.cls, name)
        assert v.int_value == number
        assert type(v.int_value) is int
        with pytest.raises(AttributeError):
            v.int_value = number + 1
        assert v.int_value == number


@by_class
def test_plain_class_not_a_python_enumeration(want):
    cls = want.cls
    assert cls.__bases__ == (object,)
    assert not issubclass(cls, enum.Enum)
    v = getattr(cls, want.variants[0][0])
    for attribute in ("name", "value", "_name_", "_value_"):
        assert not hasattr(v, attribute)
    with pytest.raises(TypeError):
        iter(cls)
    with pytest.raises(TypeError):
        cls[want.variants[0][0]]


@by_class
def test_no_index_conversion(want):
    v = getattr(want.cls, want.variants[-1][0])
    for use in (operator.index, hex, range, lambda x: list(range(70000))[x], lambda x: "abc"[:x]):
        with pytest.raises(TypeError):
            use(v)


# --------------------------------------------------------------------------------------------------
# Equality, ordering, hashing, truth
# --------------------------------------------------------------------------------------------------

@by_class
def test_equal_to_its_own_number_only(want):
    cls = want.cls
    for name, number in want.variants:
        v = getattr(cls, name)
        assert v == number and number == v
        assert not (v != number) and not (number != v)
        assert v == Index(number)
        for _, other in want.variants:
            if other != number:
                assert not (v == other) and v != other
                assert not (v == getattr(cls, expected_name(want, other)))
        assert v == getattr(cls, name) and not (v != getattr(cls, name))


@by_class
def test_bool_compares_as_zero_or_one(want):
    for name, number in want.variants:
        v = getattr(want.cls, name)
        assert (v == False) is (number == 0)  # noqa: E712
        assert (v == True) is (number == 1)  # noqa: E712
        assert (v != False) is (number != 0)  # noqa: E712


@by_class
def test_integers_outside_the_width_never_equal(want):
    span = want.top + 1
    for name, number in want.variants:
        v = getattr(want.cls, name)
        for other in (number + span, number - span, -number - 1, number + 2**32, 2**70, -2**70):
            assert not (v == other) and v != other
            assert not (other == v) and other != v


@by_class
def test_other_types_never_equal(want):
    for name, number in want.variants:
        v = getattr(want.cls, name)
        for other in (float(number), complex(number), str(number), name, repr(v), None,
                      b"\x00", [number], (number,), BadIndex(), Index(number + want.top + 1)):
            assert not (v == other) and v != other
            assert not (other == v) and other != v


@by_class
def test_comparison_declines_so_the_other_operand_is_asked(want):
    v = getattr(want.cls, want.variants[0][0])
    assert v.__eq__("x") is NotImplemented
    assert v.__ne__(1.0) is NotImplemented
    assert v.__eq__(want.top + 1) is NotImplemented
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(v, op)(v) is NotImplemented
    assert v == EqualsEverything()
    assert not (v != EqualsEverything())


@by_class
def test_no_ordering(want):
    v = getattr(want.cls, want.variants[0][0])
    w = getattr(want.cls, want.variants[-1][0])
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        for a, b in ((v, w), (v, v), (v, int(w)), (int(w), v)):
            with pytest.raises(TypeError):
                op(a, b)
    with pytest.raises(TypeError):
        sorted([w, v])


@by_class
def test_unhashable(want):
    cls = want.cls
    v = getattr(cls, want.variants[0][0])
    assert cls.__hash__ is None
    for use in (hash, lambda x: {x}, lambda x: {x: 1}, lambda x: x in {1, 2}, lambda x: frozenset([x])):
        with pytest.raises(TypeError):
            use(v)


@by_class
def test_every_instance_is_true(want):
    for name, _ in want.variants:
        assert bool(getattr(want.cls, name)) is True
    if want.constructible:
        for _, number in want.variants:
            assert want.cls(number)


# Many classes share numbers (and some share names); no variant of one class equals any variant
# of another.
@pytest.mark.parametrize("left, right", list(itertools.combinations(ENUMS, 2)),
                         ids=lambda s: s.name)
def test_variants_of_different_classes_never_equal(left, right):
    for a_name, _ in left.variants:
        a = getattr(left.cls, a_name)
        for b_name, _ in right.variants:
            b = getattr(right.cls, b_name)
            assert not (a == b) and a != b
            assert not (b == a) and b != a


# --------------------------------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------------------------------

@by_constructible_class
def test_constructor_text_signature(want):
    assert want.cls.__text_signature__ == "(value)"


@by_constructible_class
def test_constructor_makes_a_new_equal_object(want):
    cls = want.cls
    for name, number in want.variants:
        attr = getattr(cls, name)
        for made in (cls(number), cls(value=number), cls(Index(number))):
            assert type(made) is cls
            assert made == attr and not (made != attr)
            assert made is not attr
            assert int(made) == number and made.int_value == number
            assert repr(made) == str(made) == want.name + "." + name
        assert cls(number) is not cls(number)
        assert getattr(cls, name) is attr  # constructing leaves the class attribute alone


@by_constructible_class
def test_constructor_takes_booleans_as_zero_and_one(want):
    for flag in (False, True):
        expected = expected_variant(want, int(flag))
        if expected is None:
            assert str(breakdown(lambda: want.cls(flag))) == "Invalid value for enum " + want.name
        else:
            assert want.cls(flag) == getattr(want.cls, expected)


@by_constructible_class
def test_constructor_over_a_range_of_numbers(want):
    """Every number from -300 to 700 either gives its variant or breaks down with the class's text."""
    cls = want.cls
    message = "Invalid value for enum " + want.name
    kinds = set()
    for number in range(-300, 700):
        expected = expected_variant(want, number)
        if expected is None:
            e = breakdown(lambda: cls(number))
            assert str(e) == message, number
            kinds.add(type(e))
        else:
            made = cls(number)
            assert made == getattr(cls, expected), number
            assert repr(made) == want.name + "." + expected
    assert len(kinds) == 1


@by_constructible_class
def test_constructor_at_the_ends_of_the_32_bit_range(want):
    message = "Invalid value for enum " + want.name
    for number in (INT32_MIN, INT32_MIN + 1, INT32_MAX, 2**24 + 1, -(2**24) + 2):
        expected = expected_variant(want, number)
        if expected is None:
            assert str(breakdown(lambda: want.cls(number))) == message
        else:
            assert want.cls(number) == getattr(want.cls, expected)
    for number in (2**31, 2**31 + 1, INT32_MIN - 1, 2**40, -2**40, 2**70):
        with pytest.raises(OverflowError):
            want.cls(number)


@by_constructible_class
def test_constructor_refuses_what_is_not_an_integer(want):
    cls = want.cls
    n = want.variants[0][1]
    own_variant = getattr(cls, want.variants[0][0])
    foreign_variant = vexa_device_sdk.MsgType.Orvik if want.name != "MsgType" else tutel.CtrlBoxPort.PORT_A
    for bad in (str(n), float(n), own_variant, foreign_variant, None, b"\x01", [n]):
        with pytest.raises(TypeError) as e:
            cls(bad)
        assert str(e.value).startswith("argument 'value': "), str(e.value)
    with pytest.raises(TypeError) as e:
        cls(value=float(n))
    assert str(e.value).startswith("argument 'value': ")


@by_constructible_class
def test_constructor_argument_count(want):
    n = want.variants[0][1]
    for call in (lambda: want.cls(), lambda: want.cls(n, n), lambda: want.cls(n, value=n),
                 lambda: want.cls(number=n)):
        with pytest.raises(TypeError):
            call()


@by_unconstructible_class
def test_classes_without_a_constructor(want):
    cls = want.cls
    message = "No constructor defined for " + want.name
    n = want.variants[0][1]
    for call in (lambda: cls(), lambda: cls(n), lambda: cls(value=n), lambda: cls("x"),
                 lambda: cls(n, n)):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
    assert [k for k, _ in variants_of(want)] == [name for name, _ in want.variants]
    for name, _ in want.variants:
        with pytest.raises(AttributeError):
            getattr(cls, name).int_value
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None


# --------------------------------------------------------------------------------------------------
# The two register maps against each other
# --------------------------------------------------------------------------------------------------

def live_map(cls):
    return {k: int(v) for k, v in vars(cls).items() if isinstance(v, cls)}


def test_register_maps_have_their_sizes_and_rise_strictly():
    for cls, size, lowest, highest in ((R1, 112, 900, 4388), (R2, 52, 900, 3010)):
        numbers = list(live_map(cls).values())
        assert len(numbers) == size
        assert numbers == sorted(numbers) and len(set(numbers)) == size
        assert (numbers[0], numbers[-1]) == (lowest, highest)
    touch = {k: n for k, n in live_map(R1).items() if n >= 4000}
    assert len(touch) == 77
    assert len([n for n in touch.values() if n < 4100]) == 56


def test_register_names_shared_by_both_generations():
    v1, v2 = live_map(R1), live_map(R2)
    same = {k: v1[k] for k in v1.keys() & v2.keys() if v1[k] == v2[k]}
    moved = {k: (v1[k], v2[k]) for k in v1.keys() & v2.keys() if v1[k] != v2[k]}
    assert same == REGISTERS_SAME_IN_BOTH
    assert moved == REGISTERS_MOVED
    assert set(v2) - set(v1) == REGISTERS_ONLY_V2
    assert {k for k, n in v1.items() if n < 4000} - set(v2) == REGISTERS_ONLY_V1_BELOW_4000
    renamed = {}
    for number in set(v1.values()) & set(v2.values()):
        a = next(k for k, n in v1.items() if n == number)
        b = next(k for k, n in v2.items() if n == number)
        if a != b:
            renamed[number] = (a, b)
    assert renamed == REGISTERS_RENAMED


def test_register_maps_never_equal_each_other():
    for name in REGISTERS_SAME_IN_BOTH:
        a, b = getattr(R1, name), getattr(R2, name)
        assert int(a) == int(b)
        assert not (a == b) and a != b and not (b == a)
    for name, (n1, n2) in REGISTERS_MOVED.items():
        a, b = getattr(R1, name), getattr(R2, name)
        assert a == n1 and a != n2 and b == n2 and b != n1
        assert not (a == b) and a != b
    for number, (n1, n2) in REGISTERS_RENAMED.items():
        a, b = getattr(R1, n1), getattr(R2, n2)
        assert a == number and b == number
        assert not (a == b) and a != b


def test_register_numbers_are_not_cut_to_a_byte():
    for cls in (R1, R2):
        for name, number in live_map(cls).items():
            v = getattr(cls, name)
            assert not (v == number & 0xFF)
            assert not (v == number + 0x10000)
            assert v == number


# --------------------------------------------------------------------------------------------------
# Individual cases
# --------------------------------------------------------------------------------------------------

# Each expression must be exactly True.
TRUE_CASES = {
    # common behaviour
    "orvik_eq_10": lambda: V.MsgType.Orvik == 10,
    "10_eq_orvik": lambda: 10 == V.MsgType.Orvik,
    "orvik_ne_10_false": lambda: (V.MsgType.Orvik != 10) is False,
    "pellow_eq_false": lambda: V.MsgType.Pellow == False,  # noqa: E712
    "orvik_ne_float": lambda: (V.MsgType.Orvik == 10.0) is False,
    "orvik_ne_266": lambda: (V.MsgType.Orvik == 266) is False,
    "orvik_ne_text": lambda: (V.MsgType.Orvik == "Orvik") is False and V.MsgType.Orvik != "Orvik",
    "quorin_vs_sampling_off": lambda: (V.MsgType.Quorin == T.SamplingRate.SAMPLING_RATE_OFF) is False
    and (V.MsgType.Quorin != T.SamplingRate.SAMPLING_RATE_OFF) is True,
    "pellow_true": lambda: bool(V.MsgType.Pellow) is True,
    "msgtype_value_kw": lambda: V.MsgType(value=10) == V.MsgType.Orvik
    and V.MsgType(value=10) is not V.MsgType.Orvik,
    "msgtype_repr_str": lambda: repr(V.MsgType(10)) == str(V.MsgType(10)) == "MsgType.Orvik",
    "enter_ota_eq_900": lambda: R2.EnterOta == 900,
    "msgtype_is_same_object": lambda: V.MsgType.Orvik is V.MsgType.Orvik,
    "finger_new_not_same": lambda: O.FingerId(1) == O.FingerId.Thumb and O.FingerId(1) is not O.FingerId.Thumb,
    "int_orvik": lambda: int(V.MsgType.Orvik) == 10,
    # log levels
    "debug_is_3": lambda: int(V.LogLevel.Debug) == 3,
    "warn_repr": lambda: repr(V.LogLevel.Warn) == "LogLevel.Warn",
    "error_eq_0": lambda: V.LogLevel.Error == 0,
    "trace_ne_5": lambda: (V.LogLevel.Trace == 5) is False,
    # device family codes
    "msgtype_2_dunmar": lambda: V.MsgType(2) == V.MsgType.Dunmar and repr(V.MsgType(2)) == "MsgType.Dunmar",
    "msgtype_16_ilvo": lambda: V.MsgType(16) == V.MsgType.Ilvo,
    "tutel_eq_12": lambda: V.MsgType.Tutel == 12,
    # kit enums
    "sr25_eq_2": lambda: T.SamplingRate.SAMPLING_RATE_25 == 2,
    "sr25_ne_25": lambda: (T.SamplingRate.SAMPLING_RATE_25 == 25) is False,
    "afe_6": lambda: T.AfeSampleRate(6) == T.AfeSampleRate.AFE_SR_2000,
    "port_6": lambda: T.CtrlBoxPort(6) == T.CtrlBoxPort.PORT_F,
    "sr_off_vs_imu_off": lambda: (T.SamplingRate.SAMPLING_RATE_OFF == T.TutelImuSampleRate.IMU_SR_OFF) is False,
    "sr25_repr": lambda: repr(T.SamplingRate.SAMPLING_RATE_25) == "SamplingRate.SAMPLING_RATE_25",
    "port_a_repr": lambda: repr(T.CtrlBoxPort.PORT_A) == "CtrlBoxPort.PORT_A",
    # data-handler enums
    "downsampling_7": lambda: V.DownsamplingOperations(7) == V.DownsamplingOperations.Extremes,
    "noise_2": lambda: V.NoiseTypes(2) == V.NoiseTypes.FIFTY_AND_SIXTY,
    "fifty_eq_0": lambda: V.NoiseTypes.FIFTY == 0,
    "fifty_ne_50": lambda: (V.NoiseTypes.FIFTY == 50) is False,
    "median_vs_sixty": lambda: (V.DownsamplingOperations.Median == V.NoiseTypes.SIXTY) is False,
    "extremes_repr": lambda: repr(V.DownsamplingOperations.Extremes) == "DownsamplingOperations.Extremes",
    "fifty_sixty_repr": lambda: repr(V.NoiseTypes.FIFTY_AND_SIXTY) == "NoiseTypes.FIFTY_AND_SIXTY",
    # link, status and product enums
    "baud115200_is_0": lambda: int(O.Baudrate.Baud115200) == 0,
    "baud460800_is_3": lambda: int(O.Baudrate.Baud460800) == 3,
    "baud_true": lambda: O.Baudrate(True) == O.Baudrate.Baud57600,
    "error_11": lambda: O.OrvikError(11) == O.OrvikError.SystemIsBusy,
    "error_0_none": lambda: O.OrvikError(0) == getattr(O.OrvikError, "None")
    and repr(O.OrvikError(0)) == "OrvikError.None",
    "sku_1": lambda: O.SkuType(1) == O.SkuType.MediumRight and O.SkuType.MediumRight == 1,
    "v1touch_eq_2": lambda: O.OrvikFirmwareType.V1Touch == 2,
    "can_10": lambda: O.BaudrateCAN(10) == O.BaudrateCAN.Baud5Mbps,
    "baud_vs_can": lambda: (O.Baudrate.Baud115200 == O.BaudrateCAN.Baud100Kbps) is False
    and O.Baudrate.Baud115200 == 0,
    "rs485_repr": lambda: repr(O.OrvikFirmwareType.RS485Protobuf) == "OrvikFirmwareType.RS485Protobuf",
    "link_reprs": lambda: [repr(x) for x in (O.Baudrate.Baud460800, O.BaudrateCAN.Baud1Mbps,
                                             O.OrvikError.SystemIsBusy, O.OrvikFirmwareType.V1Touch,
                                             O.SkuType.SmallLeft)]
    == ["Baudrate.Baud460800", "BaudrateCAN.Baud1Mbps", "OrvikError.SystemIsBusy",
        "OrvikFirmwareType.V1Touch", "SkuType.SmallLeft"],
    # finger and force enums
    "thumb_is_1": lambda: int(O.FingerId.Thumb) == 1 and int(O.FingerId.Pinky) == 6,
    "force_2": lambda: O.ForceLevel(2) == O.ForceLevel.Normal,
    "unit_1": lambda: O.FingerUnitMode(1) == O.FingerUnitMode.Physical,
    "thumbaux_eq_2": lambda: O.FingerId.ThumbAux == 2,
    "thumb_vs_small": lambda: (O.FingerId.Thumb == O.ForceLevel.Small) is False,
    "finger_reprs": lambda: (repr(O.FingerId.ThumbAux), repr(O.FingerUnitMode.Normalized),
                             repr(O.ForceLevel.Full), repr(O.FingerUnitMode.Physical))
    == ("FingerId.ThumbAux", "FingerUnitMode.Normalized", "ForceLevel.Full", "FingerUnitMode.Physical"),
    # motor, LED and button enums
    "rb_is_5": lambda: int(O.LedColor.RB) == 5,
    "color_6": lambda: O.LedColor(6) == O.LedColor.GB,
    "motor_3": lambda: O.MotorState(3) == O.MotorState.Turbo and repr(O.MotorState(3)) == "MotorState.Turbo",
    "ledmode_6": lambda: O.LedMode(6) == O.LedMode.Blink2Hz,
    "ledmode_0_none": lambda: O.LedMode(0) == getattr(O.LedMode, "None") and repr(O.LedMode(0)) == "LedMode.None",
    "press_0_none": lambda: O.PressState(0) == getattr(O.PressState, "None")
    and repr(O.PressState(0)) == "PressState.None",
    "press_2": lambda: O.PressState(2) == O.PressState.Up,
    "up_eq_2": lambda: O.PressState.Up == 2,
    "up_ne_258": lambda: (O.PressState.Up == 258) is False,
    "idle_vs_down": lambda: (O.MotorState.Idle == O.PressState.Down) is False,
    "keep_vs_g": lambda: (O.LedMode.Keep == O.LedColor.G) is False,
    "idle_vs_press_0": lambda: (O.MotorState.Idle == O.PressState(0)) is False,
    "led_reprs": lambda: (repr(O.MotorState.Stall), repr(O.LedMode.Blink0_5Hz), repr(O.LedColor.RGB),
                          repr(O.PressState.Down))
    == ("MotorState.Stall", "LedMode.Blink0_5Hz", "LedColor.RGB", "PressState.Down"),
    # action sequences and upgrade states
    "gesture_10": lambda: O.ActionSequenceId(10) == O.ActionSequenceId.CustomGesture1,
    "gesture_reprs": lambda: repr(O.ActionSequenceId(6)) == "ActionSequenceId.DefaultGesturePoint"
    and repr(O.ActionSequenceId(15)) == "ActionSequenceId.CustomGesture6",
    "custom1_is_10": lambda: int(O.ActionSequenceId.CustomGesture1) == 10,
    "setstart_is_1": lambda: int(O.ActionCmd.SetStart) == 1,
    "cmd_6": lambda: O.ActionCmd(6) == O.ActionCmd.Run,
    "status_3": lambda: O.ActionStatus(3) == O.ActionStatus.Error,
    "dfu_4": lambda: O.DfuState(4) == O.DfuState.Completed and O.DfuState.Completed == 4,
    "completed_vs_started": lambda: (O.ActionStatus.Completed == O.DfuState.Started) is False,
    "run_vs_point": lambda: (O.ActionCmd.Run == O.ActionSequenceId.DefaultGesturePoint) is False,
    "idle_vs_idle": lambda: (O.ActionStatus.Idle == O.DfuState.Idle) is False,
    "action_reprs": lambda: (repr(O.ActionSequenceId.CustomGesture1), repr(O.ActionCmd.ReadStart),
                             repr(O.ActionStatus.Completed), repr(O.DfuState.Transfer))
    == ("ActionSequenceId.CustomGesture1", "ActionCmd.ReadStart", "ActionStatus.Completed",
        "DfuState.Transfer"),
    # second-generation register map
    "v2_enter_ota": lambda: int(R2.EnterOta) == 900,
    "v2_get_sn": lambda: int(R2.GetSn) == 3010 and R2.GetSn == 3010 and (R2.GetSn != 3010) is False,
    "v2_sku_no_wrap": lambda: (R2.SkuType == 901 + 65536) is False,
    "sku_v1_vs_v2": lambda: (R2.SkuType == R1.SkuType) is False and int(R2.SkuType) == int(R1.SkuType),
    "v2_repr": lambda: repr(R2.FingerMaxCurrentRead) == "RegisterAddressV2.FingerMaxCurrentRead",
    "v2_repr_single": lambda: repr(R2.PositionAndSpeedSingle) == "RegisterAddressV2.PositionAndSpeedSingle",
    # first-generation register map
    "v1_touch_numbers": lambda: (int(R1.GetThumbNormalForce1), int(R1.GetPinkyStatus),
                                 int(R1.GetTouchRawDataPinky)) == (4000, 4067, 4388),
    "led_1022_both": lambda: R1.Led == 1022 and R2.PositionAndSpeed == 1022
    and (R1.Led == R2.PositionAndSpeed) is False,
    "speed_1034": lambda: (R1.Speed == 1034) is False and R2.Speed == 1034 and int(R1.Speed) == 1016,
    "pinky_mutual": lambda: int(R1.GetPinkyMutualProximity1) == 4065
    and not hasattr(R1, "GetPinkyMutualProximity") and not hasattr(R1, "GetThumbMutualProximity")
    and not hasattr(R1, "GetThumbMutualProximity1"),
    "ring_direction3": lambda: int(R1.GetRingTangentialDirection3) == 4049,
    "v1_repr": lambda: repr(R1.SetTouchEnabledRing) == "RegisterAddressV1.SetTouchEnabledRing"
    and repr(R1.GetPinkyMutualProximity1) == "RegisterAddressV1.GetPinkyMutualProximity1",
    "v1_gaps": lambda: not {4007, 4019, 4021, 4023, 4035, 4037, 4039, 4051, 4053, 4055, 4064, 4066}
    & set(live_map(R1).values()),
    # BLE enums: like every enum class, the constructor takes a variant's exact number
    "adapter_1": lambda: B.CentralAdapterState(1) == B.CentralAdapterState.PoweredOn
    and B.CentralAdapterState(1) == 1 and B.CentralAdapterState(1).int_value == 1
    and repr(B.CentralAdapterState(1)) == "CentralAdapterState.PoweredOn",
    "powered_on_ne_257": lambda: (B.CentralAdapterState.PoweredOn == 257) is False,
    "disconnected_eq_3": lambda: B.ConnectionState.Disconnected == 3,
    "ble_same_object": lambda: B.CentralAdapterState.PoweredOn is B.CentralAdapterState.PoweredOn
    and B.ConnectionState.Connected is B.ConnectionState.Connected,
}


@pytest.mark.parametrize("case", list(TRUE_CASES.values()), ids=list(TRUE_CASES))
def test_case_holds(case):
    assert case() is True


# Each call must break down with the given class's text.
BREAKDOWN_CASES = [
    ("MsgType", lambda: V.MsgType(14)), ("MsgType", lambda: V.MsgType(17)),
    ("MsgType", lambda: V.MsgType(256)), ("MsgType", lambda: V.MsgType(266)),
    ("MsgType", lambda: V.MsgType(-1)),
    ("SamplingRate", lambda: T.SamplingRate(6)),
    ("TutelImuSampleRate", lambda: T.TutelImuSampleRate(6)),
    ("MagSampleRate", lambda: T.MagSampleRate(6)),
    ("AfeSampleRate", lambda: T.AfeSampleRate(7)),
    ("CtrlBoxPort", lambda: T.CtrlBoxPort(7)), ("CtrlBoxPort", lambda: T.CtrlBoxPort(257)),
    ("DownsamplingOperations", lambda: V.DownsamplingOperations(8)),
    ("NoiseTypes", lambda: V.NoiseTypes(3)), ("NoiseTypes", lambda: V.NoiseTypes(256)),
    ("Baudrate", lambda: O.Baudrate(4)), ("Baudrate", lambda: O.Baudrate(256)),
    ("Baudrate", lambda: O.Baudrate(-1)),
    ("OrvikError", lambda: O.OrvikError(8)), ("OrvikError", lambda: O.OrvikError(9)),
    ("OrvikError", lambda: O.OrvikError(10)),
    ("SkuType", lambda: O.SkuType(0)),
    ("BaudrateCAN", lambda: O.BaudrateCAN(11)),
    ("FingerId", lambda: O.FingerId(0)), ("FingerId", lambda: O.FingerId(7)),
    ("ForceLevel", lambda: O.ForceLevel(0)), ("ForceLevel", lambda: O.ForceLevel(4)),
    ("ForceLevel", lambda: O.ForceLevel(-254)), ("ForceLevel", lambda: O.ForceLevel(258)),
    ("FingerUnitMode", lambda: O.FingerUnitMode(2)),
    ("LedColor", lambda: O.LedColor(8)), ("LedColor", lambda: O.LedColor(263)),
    ("MotorState", lambda: O.MotorState(256)), ("MotorState", lambda: O.MotorState(4)),
    ("LedMode", lambda: O.LedMode(7)),
    ("PressState", lambda: O.PressState(3)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(0)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(7)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(8)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(9)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(16)),
    ("ActionSequenceId", lambda: O.ActionSequenceId(266)),
    ("ActionCmd", lambda: O.ActionCmd(0)), ("ActionCmd", lambda: O.ActionCmd(7)),
    ("ActionStatus", lambda: O.ActionStatus(4)),
    ("DfuState", lambda: O.DfuState(6)),
    ("CentralAdapterState", lambda: B.CentralAdapterState(3)),
    ("ConnectionState", lambda: B.ConnectionState(4)),
]


@pytest.mark.parametrize("name, call", BREAKDOWN_CASES,
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(BREAKDOWN_CASES)])
def test_case_breaks_down(name, call):
    assert str(breakdown(call)) == "Invalid value for enum " + name


# Each call must raise the given exception type (and, where given, exactly the given text).
ERROR_CASES = [
    (OverflowError, None, lambda: V.MsgType(2**31)),
    (OverflowError, None, lambda: O.Baudrate(2**31)),
    (OverflowError, None, lambda: B.CentralAdapterState(2**40)),
    (TypeError, None, lambda: V.MsgType("10")),
    (TypeError, None, lambda: V.MsgType(V.MsgType.Orvik)),
    (TypeError, None, lambda: O.Baudrate(1.0)),
    (TypeError, None, lambda: O.Baudrate(O.Baudrate.Baud57600)),
    (TypeError, None, lambda: B.CentralAdapterState("1")),
    (TypeError, None, lambda: V.MsgType.Orvik < V.MsgType.Tutel),
    (TypeError, None, lambda: B.ConnectionState.Disconnected < 4),
    (TypeError, None, lambda: hash(V.MsgType.Orvik)),
    (TypeError, None, lambda: {V.MsgType.Orvik}),
    (TypeError, "No constructor defined for LogLevel", lambda: V.LogLevel(2)),
    (TypeError, "No constructor defined for RegisterAddressV2", lambda: R2(900)),
    (TypeError, "No constructor defined for RegisterAddressV1", lambda: R1(4000)),
    (AttributeError, None, lambda: V.LogLevel.Info.int_value),
    (AttributeError, None, lambda: R2.Led.int_value),
]


@pytest.mark.parametrize("kind, text, call", ERROR_CASES, ids=[str(i) for i in range(len(ERROR_CASES))])
def test_case_raises(kind, text, call):
    with pytest.raises(kind) as e:
        call()
    assert type(e.value) is kind
    if text is not None:
        assert str(e.value) == text


def test_declaration_order_is_not_numeric_order():
    names = [k for k, v in vars(V.MsgType).items() if isinstance(v, V.MsgType)]
    assert names[names.index("BriselV2") + 1] == "Dunmar"
    assert names[names.index("Nessa") + 1] == "Sorvan"


def test_ble_constructor_refuses_numbers_whose_low_byte_is_a_variant():
    # Only a variant's own number builds it: 257 is not PoweredOn, -255 (0x...FF01) is nothing.
    adapter, connection = B.CentralAdapterState, B.ConnectionState
    for bad in (256, 257, 258 + 256, -255, 259, -1, 255):
        assert str(breakdown(lambda: adapter(bad))) == "Invalid value for enum CentralAdapterState"
    for bad in (259, -256, 260, -252, 4):
        assert str(breakdown(lambda: connection(bad))) == "Invalid value for enum ConnectionState"


def test_breakdown_is_not_caught_by_except_exception():
    caught = None
    try:
        try:
            V.MsgType(14)
        except Exception:  # must not catch it
            caught = "Exception"
    except BaseException as e:  # noqa: B036
        caught = e
    assert caught != "Exception"
    assert isinstance(caught, BaseException) and str(caught) == "Invalid value for enum MsgType"
    assert caught.args == ("Invalid value for enum MsgType",)


def test_init_config_takes_only_a_firmware_type_variant():
    with pytest.raises(TypeError) as e:
        orvik.init_config(2)
    assert str(e.value).startswith("argument 'fw_type': ")
