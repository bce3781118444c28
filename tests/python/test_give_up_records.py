"""A call given up by its caller has not failed: every public awaitable that logs, given up in each
way a program gives one up, makes no record at WARNING or above for being given up. The rows are
those of test_give_up.py (keyed by the reference page's names, so a new awaitable meets this by
construction) and the BLE calls of test_ble_give_up.py, whose cases run in a process of their own.

The records are judged once a call made after the give-up has returned: it is served after the
give-up's undo, and its result comes after its records, so whatever the give-up logged is in."""
import asyncio
import logging

import pytest

from support.hand_support import last_request_served
from support.log_support import kept
from vexa_device_sdk import orvik
from support.wait_support import WAIT
from test_ble_give_up import ADVERTISER, BLE_AWAITABLES, MOMENTS
from test_give_up import ROWS, WAYS, HandEnv, TcpEnv, env_of, give_up

# Records a row's own set-up makes whatever the give-up does, by row: the call that nobody answers,
# ahead of a close in its client's line, fails after its attempts.
OWN = {
    "vexa_device_sdk.orvik.modbus_close": lambda name, level, text: (
        text.startswith("Error getting device info: ") or ", retry " in text),
}


def closed_by_a_stopped_server(name, level, text):
    """A connection of an earlier TCP row, which its server closed as the row ended: its client
    tells of it when it next reads, which may be in this row. A give-up closes only our own side."""
    return name == "vexa_device_sdk.utils.tcp_client" and text == "Connection closed by peer."


def silenced_attempt(name, level, text):
    """The attempt that a hand row silences so that the give-up finds the call running: on a loaded
    machine its time-out may come before the give-up, and that WARN is the hand's silence."""
    return level == logging.WARNING and (" timeout, retry " in text or " ms, taken as sent" in text)


async def unhindered_records(row, env):
    """The records at WARNING and above that a hand call makes when nobody gives it up (a reboot
    warns that it reboots): its own, whatever becomes of it."""
    orvik.init_config(row.fw)
    with kept("vexa_device_sdk", level=logging.WARNING) as records:
        try:
            await asyncio.wait_for(getattr(env.clients[row.generation], row.method)(*row.args()), WAIT)
        except Exception:  # noqa: BLE001 - a refusal is the call's own too
            pass
    await last_request_served(env.hands[row.generation])
    return {text for _, _, text in records.list()}


@pytest.fixture(scope="module")
def hand_env():
    env = HandEnv()
    yield env
    env.stop()


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", sorted(ROWS))
async def test_a_call_given_up_logs_nothing_at_warning_or_above(name, way, request, tmp_path):
    make_env, row = ROWS[name]
    env = env_of(make_env, request, tmp_path)
    own = OWN.get(name, {HandEnv: silenced_attempt, TcpEnv: closed_by_a_stopped_server}.get(make_env,
                                                                                         lambda *record: False))
    try:
        own_texts = await unhindered_records(row, env) if make_env is HandEnv else set()
        await row.setup(env)
        with kept("vexa_device_sdk", level=logging.WARNING) as records:
            future = row.call(env)
            await give_up(way, future, row, env)
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(future, WAIT)
            await asyncio.wait_for(row.later(env), WAIT)
        loud = [r for r in records.list() if not own(*r) and r[2] not in own_texts]
        assert loud == [], f"{name} given up {way} logged"
    finally:
        await row.close(env)
        if make_env is TcpEnv:
            env.stop()


def _peripherals(bluez, count):
    """The adapter and peripherals AA:BB:CC:DD:EE:01 on, as the children's cases use them."""
    bluez.add_adapter()
    for i in range(1, count + 1):
        bluez.add_peripheral(f"AA:BB:CC:DD:EE:{i:02X}", device_info={"manufacturer": b"M"})


@pytest.mark.parametrize("call", sorted(n.rsplit(".", 1)[1] for n in BLE_AWAITABLES))
def test_a_ble_call_given_up_logs_nothing_at_warning_or_above(bluez, python_run, call):
    _peripherals(bluez, len(MOMENTS))
    bluez.add_device(ADVERTISER, name="Advertiser", rssi=-50, uuids=[])
    result = python_run(module="children.give_up_records_child", args=["calls", call, *MOMENTS], timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [f"{moment}: ok" for moment in MOMENTS], result.stderr[-3000:]


PENDING = 4


def test_a_pending_connect_given_up_logs_no_error_and_one_record_per_state_heard(bluez, python_run):
    """The connect of a peripheral out of reach, given up by asyncio.wait_for: no ERROR "Failed to
    connect to peripheral: Operation canceled", and one record of the Disconnected the callable
    hears, not one more for the call's own Disconnected that its give-up dropped."""
    _peripherals(bluez, PENDING)
    result = python_run(module="children.give_up_records_child", args=["pending", str(PENDING)], timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    addresses = [f"AA:BB:CC:DD:EE:{i:02X}" for i in range(1, PENDING + 1)]
    assert result.stdout.splitlines() == [f"{a}: ok" for a in addresses], result.stderr[-3000:]


RANDOM = 30


def test_connects_given_up_at_random_moments_log_no_error(bluez, python_run):
    _peripherals(bluez, 8)  # the child's cases take them in turn
    result = python_run(module="children.give_up_records_child", args=["random", str(RANDOM)], timeout=480)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("seed "), lines
    assert lines[1:] == [f"{i}: ok" for i in range(RANDOM)], (lines[0], result.stderr[-3000:])
