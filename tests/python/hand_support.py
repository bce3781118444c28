"""Shared helpers of the hand-client tests: the simulated hand, firmware selection, traffic."""
import contextlib
import json

import pytest

from sim_hand import SimHand, text_registers  # noqa: F401
from vexa_device_sdk import orvik

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
FW = orvik.OrvikFirmwareType
MODBUS_TYPES = [FW.V1Standard, FW.V1Touch, FW.V2Standard]
ALL_FW = MODBUS_TYPES + [FW.RS485Protobuf]
NOT_MODBUS = "assertion failed: Self::is_modbus()"
NOT_V2 = "assertion failed: Self::is_modbus_v2()"
FINGERS = [orvik.FingerId.Thumb, orvik.FingerId.ThumbAux, orvik.FingerId.Index, orvik.FingerId.Middle,
           orvik.FingerId.Ring, orvik.FingerId.Pinky]


@contextlib.contextmanager
def firmware(fw_type):
    """Selects `fw_type` for the process; the default (V1Touch) comes back afterwards."""
    orvik.init_config(fw_type)
    try:
        yield
    finally:
        orvik.init_config(FW.V1Touch)


def generation_of(fw_type):
    return "v2" if fw_type == FW.V2Standard else "v1"


def client_of(hand):
    """A client of the simulated `hand` at 115200 baud, slave 1."""
    return orvik.PyModbusClient(hand.port, 115200, 1)


# Fixtures of the tests that run over every firmware type; a test module imports both.
@pytest.fixture(params=ALL_FW, ids=repr)
def fw(request):
    return request.param


@pytest.fixture
def setup(fw):
    """(hand, client): a simulated hand of `fw`'s generation with `fw` selected."""
    with hand_and_client(fw) as pair:
        yield pair


@contextlib.contextmanager
def hand_and_client(fw_type):
    """A simulated hand of `fw_type`'s generation with `fw_type` selected, and a client of it."""
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        yield hand, client_of(hand)


def is_breakdown(exc):
    """True for the breakdown that an awaited call raises."""
    return type(exc).__name__ == "AsyncBreakdown" and isinstance(exc, Exception)


async def check_a_hand_that_never_answers(fw_type, method, args, prefix, request_text):
    """`method` on a hand that never answers fails with `prefix + request_text` and the retry
    count, after three requests."""
    with hand_and_client(fw_type) as (hand, client):
        hand.fault("silent", count=None)
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)(1, *args)
        assert str(e.value) == prefix + request_text + " failed after 3 attempts"
        assert len(hand.wait_for_requests(3)) == 3  # the hand may take up the last one late


def check_raised_at_the_call(hand, client, method, args, error, text):
    """`client.method(*args)` raises `error`, its text starting with `text` where one is given,
    before any awaitable exists; nothing reaches the hand."""
    with pytest.raises(error) as e:
        getattr(client, method)(*args)
    if text:
        assert str(e.value).startswith(text)
    assert hand.requests == []


def traffic(hand):
    """(function, address, count, values) of every request the hand saw, oldest first."""
    return [(r.function, r.address, r.count, r.values) for r in hand.requests]


def run_logged(python_run, scenario, generation="v1"):
    """Runs `scenario` of hand_log_child on a hand of `generation`: its records as (logger, level,
    message), and the lines it printed (the records' own line last)."""
    r = python_run(module="hand_log_child", args=[scenario, generation])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    return [tuple(x) for x in json.loads(lines[-1])], lines


def api_records(python_run, scenario, generation="v1"):
    """(level, message) of the orvik API records that `scenario` logs (see run_logged), without the
    initialisation record."""
    records, _ = run_logged(python_run, scenario, generation)
    return [(level, msg) for name, level, msg in records
            if name == "vexa_device_sdk.orvik.api" and not msg.startswith("OrvikSDK initialized")]
