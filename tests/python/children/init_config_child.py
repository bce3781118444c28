"""The processes of the init_config tests, run as `python -m children.init_config_child <what>`:

records  every record kept from before the import, two calls of init_config, then the records as
         JSON (logger, level, text) on the last line;
console  init_config and a Modbus open that fails, with no logging set up: what the module's console
         writer prints (NO_COLOR is read from the environment);
pinned   the same, with the process allowed one processor only before the module starts anything."""
import asyncio
import json
import os
import sys

from support.log_support import keep


def records():
    kept = keep()
    from vexa_device_sdk import orvik
    orvik.init_config(orvik.OrvikFirmwareType.V2Standard)
    orvik.init_config(orvik.OrvikFirmwareType.V1Standard)
    print(json.dumps(kept.list()))


def console():
    from vexa_device_sdk import orvik
    orvik.init_config(orvik.OrvikFirmwareType.V1Touch)

    async def main():
        try:
            await orvik.modbus_open("/dev/vexa-no-such-port", orvik.Baudrate.Baud115200, 1)
        except RuntimeError:
            pass
    asyncio.run(main())


def pinned():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    console()


if __name__ == "__main__":
    {"records": records, "console": console, "pinned": pinned}[sys.argv[1]]()
