"""PyModbusClient: the class, its constructor, the method form (arguments, awaitable, errors),
and how calls through one client queue for its bus while calls through two clients do not."""
import asyncio
import gc
import json
import threading
import time

import pytest

from support.hand_support import SimHand, behind_a_cancelled_call, repeats, served
from support.loop_support import LoopWithoutAddReader, LoopWithoutReaders
from vexa_device_sdk import orvik
from support.wait_support import STALL, until, wait_until

# The class's whole method table, in its order.
METHODS = [
    ("get_device_info", ()), ("get_device_sn", ()), ("get_device_fw_version", ()),
    ("get_touch_sensor_enabled", ()), ("get_touch_sensor_fw_versions", ()), ("get_sku_type", ()),
    ("get_serialport_cfg", ()), ("get_serialport_baudrate", ()), ("get_force_level", ()), ("get_voltage", ()),
    ("get_auto_calibration_enabled", ()), ("get_turbo_mode_enabled", ()), ("get_turbo_config", ()),
    ("get_led_info", ()), ("get_button_event", ()), ("get_motor_state", ()), ("get_finger_positions", ()),
    ("get_finger_speeds", ()), ("get_finger_currents", ()), ("get_motor_status", ()),
    ("get_touch_sensor_raw_data", ()), ("get_touch_sensor_status", ()), ("get_action_sequence", ("action_id",)),
    ("run_action_sequence", ("action_id",)), ("transfer_action_sequence", ("action_id", "sequences")),
    ("reboot", ()), ("set_serialport_baudrate", ("baudrate",)), ("set_slave_id", ("new_id",)),
    ("set_force_level", ("force_level",)), ("set_position_auto_calibration", ("enabled",)),
    ("calibrate_position", ()), ("set_turbo_mode_enabled", ("enabled",)), ("set_turbo_config", ("turbo_config",)),
    ("set_led_info", ("led_info",)), ("set_finger_position", ("finger_id", "position")),
    ("set_finger_position_with_millis", ("finger_id", "position", "milliseconds")),
    ("set_finger_position_with_speed", ("finger_id", "position", "speed")), ("set_finger_positions", ("positions",)),
    ("set_finger_positions_and_durations", ("positions", "durations")),
    ("set_finger_positions_and_speeds", ("positions", "speeds")), ("set_finger_unit_mode", ("mode",)),
    ("get_finger_unit_mode", ()), ("set_thumb_aux_lock_current", ("lock_current",)),
    ("get_thumb_aux_lock_current", ()), ("set_finger_protect_current", ("finger_id", "current")),
    ("get_finger_protect_current", ("finger_id",)), ("get_finger_min_position", ("finger_id",)),
    ("get_finger_max_position", ("finger_id",)), ("get_finger_max_current", ("finger_id",)),
    ("get_finger_max_speed", ("finger_id",)), ("set_finger_min_position", ("finger_id", "position")),
    ("set_finger_max_position", ("finger_id", "position")), ("set_finger_max_current", ("finger_id", "current")),
    ("set_finger_max_speed", ("finger_id", "speed")), ("set_finger_speed", ("finger_id", "speed")),
    ("set_finger_current", ("finger_id", "current")), ("set_finger_pwm", ("finger_id", "pwm")),
    ("set_finger_speeds", ("speeds",)), ("set_finger_currents", ("currents",)), ("set_finger_pwms", ("pwms",)),
    ("touch_sensor_setup", ("bits",)), ("touch_sensor_reset", ("bits",)), ("touch_sensor_calibrate", ("bits",)),
    ("reset_default_gesture", ()), ("reset_default_settings", ()), ("factory_set_key", ("key",)),
    ("factory_set_device_sn", ("sn",)), ("factory_set_sku_type", ("sku_type",)),
    ("factory_set_stall_durations", ("durations",)), ("factory_set_stall_currents", ("level", "currents")),
    ("factory_set_finger_pwms", ("level", "pwms")), ("factory_get_stall_durations", ()),
    ("factory_get_stall_currents", ("level",)), ("factory_get_finger_pwms", ("level",)),
    ("start_dfu", ("dfu_file_path", "wait_secs", "dfu_state_cb", "dfu_progress_cb")),
]
# Documentation text after the signature; every other method has none.
METHOD_DOCS = {"factory_set_key": "Factory Functions"}


@pytest.fixture
def hand():
    with SimHand(generation="v1") as h:
        yield h


@pytest.fixture
def client(hand):
    return orvik.PyModbusClient(hand.port, 115200, 1)


def test_class_shape():
    assert orvik.PyModbusClient.__text_signature__ == "(port_name, baudrate, slave_id)"
    assert orvik.PyModbusClient.__module__ == "builtins"
    methods = [name for name in vars(orvik.PyModbusClient) if not name.startswith("__")]
    assert methods == [name for name, _ in METHODS]
    for name, params in METHODS:
        doc = getattr(orvik.PyModbusClient, name).__doc__
        assert getattr(orvik.PyModbusClient, name).__text_signature__ == "($self, slave_id" + "".join(
            ", " + p for p in params) + ")"
        assert (doc or "") == METHOD_DOCS.get(name, "")
    with pytest.raises(TypeError):
        class Sub(orvik.PyModbusClient):  # noqa: F841
            pass


def test_constructor_opens_the_port_at_its_rate(hand):
    client = orvik.PyModbusClient(port_name=hand.port, baudrate=57600, slave_id=1)
    assert type(client) is orvik.PyModbusClient
    import termios
    import os
    fd = os.open(hand.port, os.O_RDWR | os.O_NOCTTY)
    try:
        # The line settings are the pty's; the client set them when it opened.
        assert termios.tcgetattr(fd)[4] == termios.B57600
    finally:
        os.close(fd)
    del client


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(port_name=b"/dev/x", baudrate=115200, slave_id=1), TypeError, "argument 'port_name': "),
    (dict(port_name="/dev/x", baudrate=orvik.Baudrate.Baud115200, slave_id=1), TypeError, "argument 'baudrate': "),
    (dict(port_name="/dev/x", baudrate=2 ** 32, slave_id=1), OverflowError,
     "out of range integral type conversion attempted"),
    (dict(port_name="/dev/x", baudrate=115200, slave_id=256), OverflowError,
     "out of range integral type conversion attempted"),
    (dict(port_name="/dev/x", baudrate=115200), TypeError, "slave_id"),
])
def test_constructor_argument_errors(kwargs, error, text):
    with pytest.raises(error) as e:
        orvik.PyModbusClient(**kwargs)
    assert text in str(e.value)


def test_constructor_breaks_down_when_the_port_cannot_open(hand):
    with pytest.raises(BaseException) as e:
        orvik.PyModbusClient("/dev/vexa-no-such-port", 115200, 1)
    assert not isinstance(e.value, Exception)
    assert "/dev/vexa-no-such-port" in str(e.value)
    # A port open already is refused too (the serial facility opens exclusively).
    first = orvik.PyModbusClient(hand.port, 115200, 1)
    with pytest.raises(BaseException) as e:
        orvik.PyModbusClient(hand.port, 115200, 1)
    assert not isinstance(e.value, Exception)
    del first


def test_releasing_the_client_closes_its_port(hand):
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    del client
    gc.collect()
    again = orvik.PyModbusClient(hand.port, 115200, 1)
    assert again is not None


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.get_device_sn(256), OverflowError, "out of range integral type conversion attempted"),
    (lambda c: c.get_device_sn(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda c: c.get_device_sn(1.0), TypeError, "argument 'slave_id': "),
    (lambda c: c.get_device_sn("1"), TypeError, "argument 'slave_id': "),
    (lambda c: c.get_device_sn(), TypeError, "PyModbusClient.get_device_sn()"),
    (lambda c: c.get_device_sn(1, 2), TypeError, "PyModbusClient.get_device_sn()"),
    (lambda c: c.get_device_sn(slave=1), TypeError, "PyModbusClient.get_device_sn()"),
    (lambda c: c.set_serialport_baudrate(1, 3), TypeError,
     "argument 'baudrate': 'int' object cannot be converted to 'Baudrate'"),
    (lambda c: c.set_serialport_baudrate(1.5, 3), TypeError, "argument 'slave_id': "),
    (lambda c: c.set_slave_id(1, 256), OverflowError, "out of range integral type conversion attempted"),
    (lambda c: c.set_slave_id(1, None), TypeError, "argument 'new_id': "),
])
async def test_argument_errors_are_raised_by_the_call(hand, client, call, error, text):
    with pytest.raises(error) as e:
        call(client)
    assert text in str(e.value)
    # Nothing went out: a call made afterwards queues behind anything the refused one started,
    # and its read is all the hand sees (a retry of it aside).
    assert await client.get_device_fw_version(1) == "V1.4.2-sim"
    assert {r.address for r in hand.requests} == {3000}


async def test_keyword_arguments_and_bool_slave_id(hand, client):
    assert await client.get_device_sn(slave_id=1) == "VXH-SIM-000123"
    assert await client.get_device_sn(True) == "VXH-SIM-000123"
    assert await client.set_serialport_baudrate(baudrate=orvik.Baudrate.Baud57600, slave_id=1) == ()


async def test_unbound_call_with_another_self():
    with pytest.raises(TypeError) as e:
        orvik.PyModbusClient.get_device_info(5, 1)
    # The interpreter's method descriptor refuses it before the method runs.
    assert "PyModbusClient" in str(e.value) and "'int'" in str(e.value)
    assert not str(e.value).startswith("argument")


def test_no_running_loop_raises_and_sends_nothing(hand, client):
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.get_device_sn(1)
    assert hand.requests == []


async def test_a_call_never_awaited_still_runs(hand, client):
    future = client.reboot(1)
    await until(lambda: hand.reboots == 1)
    assert await future == ()


async def test_unit_results_are_the_empty_tuple(client):
    assert await client.reboot(1) == ()
    assert await client.set_slave_id(1, 1) == ()


# ---- one client: one operation at a time -----------------------------------------------------

def slow_client(hand):
    """A client at 19200 bit/s whose reads of 4200 the hand never answers: such a call holds the
    context for three attempts of about 115 ms each."""
    hand.fault("silent", count=None, address=4200)
    return orvik.PyModbusClient(hand.port, 19200, 1)


async def test_waiting_calls_are_served_in_arrival_order(hand):
    client = slow_client(hand)
    holder = client.get_touch_sensor_fw_versions(1)
    await until(lambda: len(hand.requests) >= 1)
    calls = []
    # Made back to back: each call takes its place in the line when it is made.
    for method in ("get_device_sn", "get_sku_type", "get_device_fw_version", "get_serialport_baudrate"):
        calls.append(getattr(client, method)(1))
    with pytest.raises(RuntimeError):
        await holder
    await asyncio.gather(*calls)
    addresses = [r.address for r in served(hand)]
    assert addresses == [4200, 4200, 4200, 3010, 901, 3000, 1001]


async def test_cancelling_a_waiting_call_takes_it_out_of_the_line(hand):
    client = slow_client(hand)
    holder = client.get_touch_sensor_fw_versions(1)
    await until(lambda: len(hand.requests) >= 1)
    # Each call takes its place in the line when it is made: the first is waiting from here on.
    waiting = client.get_device_sn(1)
    behind = client.get_sku_type(1)
    waiting.cancel()
    with pytest.raises(RuntimeError):
        await holder
    assert await behind == orvik.SkuType.MediumRight
    assert hand.seen(address=3010) == []
    assert waiting.cancelled()


async def test_cancelling_the_holder_releases_the_lock(hand):
    client = slow_client(hand)
    holder = client.get_touch_sensor_fw_versions(1)
    await until(lambda: len(hand.requests) >= 1)
    holder.cancel()
    assert await behind_a_cancelled_call(hand, client.get_device_sn(1)) == "VXH-SIM-000123"
    assert len(hand.seen(address=4200)) == 1, "a cancelled request is not retried"
    # Nothing of the cancelled request is left on the line to confuse the next one.
    assert await client.get_device_fw_version(1) == "V1.4.2-sim"


async def test_two_clients_work_in_parallel():
    with SimHand(generation="v1") as slow_hand, SimHand(generation="v1", serial_number="OTHER") as fast_hand:
        slow = slow_client(slow_hand)
        fast = orvik.PyModbusClient(fast_hand.port, 115200, 1)
        held = asyncio.ensure_future(slow.get_touch_sensor_fw_versions(1))
        await until(lambda: len(slow_hand.requests) >= 1)
        assert await fast.get_device_sn(1) == "OTHER"
        assert not held.done(), "the second client did not wait for the first one's bus"
        with pytest.raises(RuntimeError):
            await held


async def test_the_operation_keeps_the_context_after_the_client_goes(hand):
    client = slow_client(hand)
    future = client.get_device_sn(1)
    del client
    gc.collect()
    assert await future == "VXH-SIM-000123"


# Replies are read on the thread of the loop that made the call, while that loop runs; these
# tests hold that to the edges: several loops on one port, and a loop that goes while it waits.

@pytest.mark.parametrize("second_loop", [asyncio.new_event_loop, LoopWithoutReaders, LoopWithoutAddReader],
                         ids=["selector", "no_readers", "no_add_reader"])
def test_loops_on_two_threads_each_get_their_own_replies(hand, second_loop):
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    expected = {"get_device_sn": ("VXH-SIM-000123", 3010), "get_device_fw_version": ("V1.4.2-sim", 3000)}
    got = {name: [] for name in expected}
    # Calls made again after failing every attempt, and what else a thread met.
    again = {name: 0 for name in expected}
    errors = []

    def run(new_loop, name):
        async def calls():
            while len(got[name]) < 40:
                try:
                    got[name].append(await getattr(client, name)(1))
                except RuntimeError as e:
                    # A loaded machine may hold the simulated hand past every attempt's limit: the
                    # call is made again, and the hand's requests must show that it alone was late.
                    if not str(e).endswith("failed after 3 attempts") or again[name] == 5:
                        raise
                    again[name] += 1

        loop = new_loop()
        try:
            loop.run_until_complete(calls())
        except BaseException as e:  # noqa: BLE001 - reported by the test's own thread
            errors.append((name, e))
        finally:
            loop.close()

    threads = [threading.Thread(target=run, args=(asyncio.new_event_loop, "get_device_sn")),
               threading.Thread(target=run, args=(second_loop, "get_device_fw_version"))]
    for t in threads:
        t.start()
    # As long as it takes, while the calls go on.
    seen, since = -1, time.monotonic()
    while any(t.is_alive() for t in threads):
        for t in threads:
            t.join(0.05)
        if len(hand.requests) != seen:
            seen, since = len(hand.requests), time.monotonic()
        assert time.monotonic() - since < STALL, "the calls stopped reaching the hand"
    assert errors == []
    for name, (text, address) in expected.items():
        assert got[name] == [text] * 40, name
        # Each call asked once, but for the repeats the hand alone made a client ask (see served).
        assert len(served(hand, address=address)) == 40 + again[name], f"{name}: {repeats(hand, address=address)}"


def test_a_loop_closed_while_its_call_waits_ends_that_call(hand):
    client = orvik.PyModbusClient(hand.port, 115200, 1)
    hand.fault("silent", address=3000)
    loop = asyncio.new_event_loop()

    async def start():
        future = client.get_device_fw_version(1)
        await until(lambda: len(hand.requests) >= 1)
        return future

    abandoned = loop.run_until_complete(start())
    loop.close()
    del abandoned

    async def next_call():
        return await behind_a_cancelled_call(hand, client.get_device_sn(1))

    # The abandoned call ends at once, without the retries it would make if it went on waiting.
    assert asyncio.run(next_call()) == "VXH-SIM-000123"
    assert [r.address for r in served(hand)] == [3000, 3010]


def test_a_reply_that_waits_for_a_busy_loop_is_not_taken_for_silence(hand):
    client = orvik.PyModbusClient(hand.port, 115200, 1)

    async def main():
        future = client.get_device_sn(1)
        # Both waits hold the loop: the reply must wait for it.
        wait_until(lambda: hand.requests and hand.requests[0].answered, "the hand's answer")
        time.sleep(0.3)  # the loop stays busy past the port's 100 ms read time-out
        return await future

    assert asyncio.run(main()) == "VXH-SIM-000123"
    assert len(hand.requests) == 1, "the reply was taken for silence and the request repeated"


@pytest.mark.parametrize("loop_class", ["asyncio.SelectorEventLoop", "LoopWithoutReaders"])
def test_a_calls_records_after_each_reply_come_from_the_thread_that_reads_it(python_run, loop_class):
    # get_device_info logs after each of its replies. A loop that watches descriptors reads the
    # replies itself, so every record comes from its thread; without readers, workers read them.
    r = python_run(module="children.reply_thread_child", args=[loop_class])
    assert r.returncode == 0, r.stderr
    count, on_caller = json.loads(r.stdout.strip().splitlines()[-1])
    assert count == 9
    assert on_caller == (9 if loop_class == "asyncio.SelectorEventLoop" else 0)
