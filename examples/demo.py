"""A first look at the SDK: import it with logging on, look at its vocabulary, talk to a simulated
hand on a pseudo-terminal through PyModbusClient, then drive a simulated teaching kit through
PyTutelDevice and read its sensor data from the buffers."""
import asyncio
import logging
import os
import sys
import threading

logging.basicConfig(level=logging.DEBUG, format="%(levelname)-5s %(name)s: %(message)s")
logging.getLogger("asyncio").setLevel(logging.WARNING)

import vexa_device_sdk as sdk  # noqa: E402  (logging is configured first, so the import's record shows)
from vexa_device_sdk import orvik, tutel  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import SimHand  # noqa: E402
from sim_kit import SimKit  # noqa: E402


async def talk_to_the_hand():
    with SimHand(generation="v2", slave_id=1) as hand:
        orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
        client = orvik.PyModbusClient(hand.port, 115200, 1)
        info = await client.get_device_info(1)
        print("device information:", info.description)
        cfg = await client.get_serialport_cfg(1)
        print("serial settings:", cfg.description)
        print("turbo mode:", await client.get_turbo_mode_enabled(1))
        print("motor status before moving:", (await client.get_motor_status(1)).description)
        # Six targets, one byte each on this generation; then the pinky alone, within 500 ms.
        await client.set_finger_positions(1, [100, 90, 200, 210, 220, 230])
        await client.set_finger_position_with_millis(1, orvik.FingerId.Pinky, 120, 500)
        status = await client.get_motor_status(1)
        print("motor status after moving:", status.description)
        print("positions now:", list(status.positions), "closed:", status.is_closed)
        print("closed:", await orvik.modbus_close(client))
        print("requests the hand saw:", [(r.function, r.address, r.count) for r in hand.requests])


async def drive_the_kit():
    replies = []
    all_answered = threading.Event()

    def on_message(device_id, message):  # called on a worker thread, with the interpreter lock
        replies.append(message)
        print(f"reply from {device_id}: {message}")
        if len(replies) == 9:
            all_answered.set()

    sdk.set_msg_resp_callback(on_message)
    # Each sensor frame would log its decoding at Debug; the requests' Info records stay.
    logging.getLogger("vexa_device_sdk.proto.msg_parser").setLevel(logging.INFO)
    with SimKit(interval=0.02) as kit:
        device = tutel.PyTutelDevice(kit.port, 921600)
        await device.start_data_stream(sdk.MessageParser("kit-1", sdk.MsgType.Tutel))
        await device.get_dongle_info()
        await device.get_dongle_pair_stat()
        await device.get_device_info()
        await device.set_flex_config(tutel.SamplingRate.SAMPLING_RATE_100)
        await device.set_afe_config(tutel.AfeSampleRate.AFE_SR_500, 0xFF)
        await device.set_imu_config(tutel.TutelImuSampleRate.IMU_SR_100)
        await device.get_sensor_cfg()
        await device.start_sensor_data_stream()
        await asyncio.sleep(0.5)  # the kit streams flex, AFE and IMU frames meanwhile
        await device.stop_sensor_data_stream()
        await asyncio.to_thread(all_answered.wait, 10)
    sdk.set_msg_resp_callback(None)
    print("replies received:", len(replies))
    for kind in ("flex", "afe", "imu"):
        rows = getattr(tutel, f"get_{kind}_buffer")(3, True)  # the newest three, and empty the buffer
        print(f"{kind} rows (newest 3):")
        for row in rows:
            print("   ", [round(v, 3) for v in row])


def main():
    print("modules and root names:", sdk.__all__)
    print("get_bytes():", sdk.get_bytes())
    print("families:", [repr(getattr(sdk.MsgType, n)) for n in ("Orvik", "Tutel")])
    print("finger ids:", [f"{n}={int(getattr(orvik.FingerId, n))}" for n in ("Thumb", "Index")])
    print("register EnterOta (second generation):", int(orvik.RegisterAddressV2.EnterOta))
    try:
        sdk.MsgType(14)
    except BaseException as e:  # a breakdown derives from BaseException
        print(f"MsgType(14) broke down: {type(e).__name__}: {e}")
    asyncio.run(talk_to_the_hand())
    asyncio.run(drive_the_kit())


if __name__ == "__main__":
    main()
