"""A first look at the SDK: import it with logging on, look at its vocabulary, then talk to a
simulated hand on a pseudo-terminal through PyModbusClient."""
import asyncio
import logging
import os
import sys

logging.basicConfig(level=logging.DEBUG, format="%(levelname)-5s %(name)s: %(message)s")
logging.getLogger("asyncio").setLevel(logging.WARNING)

import vexa_device_sdk as sdk  # noqa: E402  (logging is configured first, so the import's record shows)
from vexa_device_sdk import orvik  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
from sim_hand import SimHand  # noqa: E402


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


if __name__ == "__main__":
    main()
