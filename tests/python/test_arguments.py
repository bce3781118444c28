"""Argument extraction: the argument-list errors and the conversion of each parameter kind."""
import pytest

import vexa_bridge_probe as probe
import vexa_device_sdk as sdk
from support.arg_support import Index
from vexa_device_sdk import MsgType


@pytest.mark.parametrize("call, message", [
    (lambda: MsgType(), "MsgType.__new__() missing 1 required positional argument: 'value'"),
    (lambda: MsgType(1, 2), "MsgType.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: MsgType(1, value=1), "MsgType.__new__() got multiple values for argument 'value'"),
    (lambda: MsgType(valu=1), "MsgType.__new__() got an unexpected keyword argument 'valu'"),
    (lambda: probe.signature(),
     "signature() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: probe.signature(1), "signature() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda: probe.signature(1, 2, 3, 4, 5),
     "signature() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda: probe.signature(b=1, c=1), "signature() missing 1 required positional argument: 'a'"),
    (lambda: probe.signature(1, 2, 3, e=1), "signature() got an unexpected keyword argument 'e'"),
])
def test_argument_list_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_parameters_match_by_position_and_keyword():
    assert probe.signature(1, 2, 3) == (1, 2, 3, None)
    assert probe.signature(1, d=4, c=3, b=2) == (1, 2, 3, 4)


@pytest.mark.parametrize("kind, value, expected", [
    ("u8", 255, 255), ("u8", True, 1), ("u8", Index(7), 7), ("i16", -32768, -32768),
    ("u16", 65535, 65535), ("i32", -2**31, -2**31), ("u32", 2**32 - 1, 2**32 - 1),
    ("bool", True, True), ("str", "héllo", "héllo"), ("bytes", b"\x00\xff", b"\x00\xff"),
    ("u16list", (1, 2, 3), [1, 2, 3]), ("u16list", [], []),
])
def test_accepted_values(kind, value, expected):
    assert probe.convert(kind, value) == expected


@pytest.mark.parametrize("kind, value", [
    ("u8", 256), ("u8", -1), ("i16", 32768), ("u16", -1), ("u16", 65536), ("u32", 2**32),
    ("u16list", [1, 70000]),
])
def test_out_of_range_is_overflow_error_without_prefix(kind, value):
    with pytest.raises(OverflowError) as e:
        probe.convert(kind, value)
    assert str(e.value) == "out of range integral type conversion attempted"


@pytest.mark.parametrize("kind, value", [("i32", 2**31), ("u8", 2**70), ("u32", -1)])
def test_interpreter_overflow_passes_unchanged(kind, value):
    with pytest.raises(OverflowError):
        probe.convert(kind, value)


@pytest.mark.parametrize("kind, value, inner", [
    ("u8", "1", "'str' object cannot be interpreted as an integer"),
    ("u8", 1.0, "'float' object cannot be interpreted as an integer"),
    ("bool", 1, "'int' object cannot be converted to 'bool'"),
    ("str", b"x", "'bytes' object cannot be converted to 'str'"),
    ("bytes", bytearray(b"x"), "'bytearray' object cannot be converted to 'bytes'"),
    ("u16list", "123", "'str' object cannot be converted to a list"),
    ("u16list", 5, "'int' object cannot be converted to 'Sequence'"),
    ("u16list", ["a"], "'str' object cannot be interpreted as an integer"),
])
def test_type_errors_carry_the_argument_prefix_and_cause(kind, value, inner):
    with pytest.raises(TypeError) as e:
        probe.convert(kind, value)
    assert str(e.value) == "argument 'value': " + inner
    assert isinstance(e.value.__cause__, TypeError)
    assert str(e.value.__cause__) == inner


def test_enum_parameters_take_only_their_class():
    with pytest.raises(TypeError) as e:
        MsgType(MsgType.Orvik)
    assert str(e.value).startswith("argument 'value': ")
    assert "MsgType" in str(e.value)
    assert MsgType(True) == MsgType(1)


# (outer borrow, what runs inside it, the error it meets or None)
BORROW_CASES = [
    ("shared", lambda c: c.read(), None),
    ("shared", lambda c: c.with_shared(c.read), None),
    ("shared", lambda c: c.with_exclusive(c.read), "Already borrowed"),
    ("exclusive", lambda c: c.read(), "Already mutably borrowed"),
    ("exclusive", lambda c: c.with_shared(c.read), "Already mutably borrowed"),
    ("exclusive", lambda c: c.with_exclusive(c.read), "Already borrowed"),
]


@pytest.mark.parametrize("outer, inner, error", BORROW_CASES)
def test_borrow_conflicts_fail_at_once_and_change_nothing(outer, inner, error):
    cell = probe.Cell(7)
    hold = cell.with_shared if outer == "shared" else cell.with_exclusive
    if error is None:
        assert hold(lambda: inner(cell)) == 7
    else:
        with pytest.raises(RuntimeError) as e:
            hold(lambda: inner(cell))
        assert str(e.value) == error
    # Every borrow ended with its call: both kinds can be taken again.
    assert cell.with_exclusive(lambda: "free") == "free"
    assert cell.read() == 7


def test_self_of_another_type_names_both_types():
    with pytest.raises(TypeError) as e:
        probe.Cell.read(5)
    assert "'int'" in str(e.value) and "Cell" in str(e.value)


# Texts that become a port name or a path, each holding NUL: refused as open() refuses them, not
# cut at the NUL to name whatever comes before it.
NUL_TEXTS = [
    lambda: sdk.PySerialStream("/dev/null\0-no-such-device", 115200),
    lambda: sdk.tutel.PyTutelDevice("/dev/null\0-no-such-device", 115200),
    lambda: sdk.orvik.PyModbusClient("/dev/null\0-no-such-device", 115200, 1),
    lambda: sdk.orvik.modbus_open("/dev/null\0-no-such-device", 115200, 1),
]


@pytest.mark.parametrize("make", NUL_TEXTS, ids=["serial", "tutel", "modbus-client", "modbus-open"])
def test_a_port_name_with_nul_is_a_value_error(make):
    with pytest.raises(ValueError, match="embedded null byte"):
        make()


@pytest.mark.parametrize("length", [2**62 + 5, 2**63 - 1])
def test_a_sequence_no_list_could_hold_is_a_memory_error(length):
    with pytest.raises(MemoryError):
        sdk.orvik.TouchRawData(range(length), [], [], [], [])
