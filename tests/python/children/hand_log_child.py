"""The process of one hand test that looks at log records, run as `python -m children.hand_log_child
<scenario> <generation>`: every record kept from before the module's import, a simulated hand of
that generation with a client of it at 115200 baud (slave 1), the scenario (one of SCENARIOS,
async, given the hand and the client), then the records as JSON (logger, level name, text) on the
last line of the output, after what the scenario printed."""
import asyncio
import json
import sys

from support.log_support import keep

RECORDS = keep(fields=("name", "levelname", "message"))
from vexa_device_sdk import orvik  # noqa: E402
from sim_hand import SimHand  # noqa: E402

F = orvik.FingerId
GESTURE = orvik.ActionSequenceId.CustomGesture1


async def action_operations(hand, client):
    await client.transfer_action_sequence(1, GESTURE, [[0] * 20])
    await client.get_action_sequence(1, GESTURE)
    await client.run_action_sequence(1, orvik.ActionSequenceId.DefaultGestureFist)


async def refused_rows(hand, client):
    for rows in ([[0] * 20, [0] * 5], [[0] * 20] * 65536):
        try:
            client.transfer_action_sequence(1, GESTURE, rows)
        except RuntimeError as e:
            print("raised:", e)
    print("requests:", len(hand.requests))


async def identity_operations(hand, client):
    await client.get_device_info(1)
    hand.fault("silent", count=None, address=1001)
    try:
        await client.get_serialport_baudrate(1)
    except RuntimeError as e:
        print("raised:", e)
    hand.clear_faults()
    await client.set_serialport_baudrate(1, orvik.Baudrate.Baud460800)
    await client.set_slave_id(1, 1)
    await client.get_voltage(1)


async def motion_commands(hand, client):
    await client.set_finger_positions(1, [1, 2, 3, 4, 5, 6])
    await client.set_finger_speed(1, F.Ring, -5)
    await client.set_finger_speeds(1, [-1, 2])
    await client.set_finger_position(1, F.Pinky, 700)
    try:
        client.set_finger_speeds(1, [])
    except RuntimeError:
        pass
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    await client.set_finger_positions(1, [10, 20, 30, 40, 50, 60])
    await client.set_finger_position(1, F.Pinky, 700)
    await client.set_finger_position_with_speed(1, F.Index, 5, 6)
    await client.set_finger_positions_and_durations(1, [1] * 6, [2] * 6)
    await client.set_finger_currents(1, [-100])
    await client.set_finger_pwms(1, [3])
    await client.set_finger_current(1, F.Thumb, -1)
    await client.set_finger_pwm(1, F.Index, -100)


async def settings(hand, client):
    hand.holding[1022] = 0x0307
    await client.get_led_info(1)
    await client.set_force_level(1, orvik.ForceLevel.Full)
    await client.set_position_auto_calibration(1, True)
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    await client.get_force_level(1)
    await client.set_force_level(1, orvik.ForceLevel.Small)
    await client.get_finger_min_position(1, F.Pinky)
    await client.get_finger_protect_current(1, F.Pinky)
    await client.set_finger_max_speed(1, F.Thumb, 500)
    await client.set_finger_protect_current(1, F.Index, 500)
    await client.set_finger_unit_mode(1, orvik.FingerUnitMode.Physical)
    await client.get_finger_unit_mode(1)
    await client.get_thumb_aux_lock_current(1)
    await client.set_thumb_aux_lock_current(1, 7)
    await client.set_finger_max_current(1, F.Middle, 1000)


async def touch_operations(hand, client):
    await client.touch_sensor_setup(1, 5)
    await client.touch_sensor_calibrate(1, 3)
    await client.touch_sensor_reset(1, 31)
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    await client.get_touch_sensor_raw_data(1)
    await client.get_touch_sensor_status(1)
    await client.touch_sensor_setup(1, 5)
    await client.touch_sensor_calibrate(1, 5)
    await client.touch_sensor_reset(1, 5)


async def open_failure(hand, client):
    try:
        await orvik.modbus_open("/dev/vexa-no-such-port", orvik.Baudrate.Baud115200, 1)
    except RuntimeError as e:
        print("raised:", e)


SCENARIOS = {f.__name__: f for f in (action_operations, refused_rows, identity_operations, motion_commands,
                                     settings, touch_operations, open_failure)}


def main(scenario, generation):
    with SimHand(generation=generation) as hand:
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        asyncio.run(SCENARIOS[scenario](hand, client))
    print(json.dumps(RECORDS.list()))


if __name__ == "__main__":
    main(*sys.argv[1:])
