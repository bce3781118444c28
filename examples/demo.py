"""A first look at the SDK: import it with logging on, look at its vocabulary, await an operation."""
import asyncio
import logging

logging.basicConfig(level=logging.DEBUG, format="%(levelname)-5s %(name)s: %(message)s")
logging.getLogger("asyncio").setLevel(logging.WARNING)

import vexa_device_sdk as sdk  # noqa: E402  (logging is configured first, so the import's record shows)
from vexa_device_sdk import orvik  # noqa: E402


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


if __name__ == "__main__":
    main()
