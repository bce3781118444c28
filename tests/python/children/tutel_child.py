"""The process of one PyTutelDevice test that needs the process to itself (the first message ids,
the log records, requests without an open port), run as `python -m children.tutel_child <scenario>`.

Every record is kept from before the module's import. Devices `a` and `b` start their streams on
pseudo-terminals and `closed` never opens its port; the records so far are dropped. The scenario
then runs in the same loop (one of DURING, given the three devices), or once that loop has ended
(one of AFTER, given `a` and the output). Last, the frames each terminal received (hex) and the
records as (logger, level name, text) go out as JSON on the last line."""
import asyncio
import json
import os
import select
import sys

from support.log_support import keep

RECORDS = keep(fields=("name", "levelname", "message"))
import vexa_device_sdk as sdk  # noqa: E402
from vexa_device_sdk import tutel  # noqa: E402

SR, AFE, IMU = tutel.SamplingRate, tutel.AfeSampleRate, tutel.TutelImuSampleRate


async def first_requests(a, b, closed):
    await a.start_sensor_data_stream()
    await b.get_dongle_info()
    await a.get_dongle_pair_cfg()
    await b.get_dongle_pair_stat()
    await a.set_imu_config(IMU.IMU_SR_100)
    await b.get_device_info()
    await a.set_afe_config(AFE.AFE_SR_500, 255)
    await b.set_flex_config(SR.SAMPLING_RATE_NONE)


async def port_stat(a, b, closed):
    await a.get_port_stat()


async def requests_without_an_open_port(a, b, closed):
    assert await closed.get_device_info() == ()
    assert await closed.set_flex_config(SR.SAMPLING_RATE_25) == ()
    await a.get_device_info()


async def nothing(a, b, closed):
    pass


def request_without_a_running_loop(a, out):
    try:
        a.get_device_info()
    except RuntimeError as e:
        out["error"] = str(e)

    async def again():
        await a.get_device_info()
    asyncio.run(again())


DURING = {f.__name__: f for f in (first_requests, port_stat, requests_without_an_open_port)}
AFTER = {f.__name__: f for f in (request_without_a_running_loop,)}


def drain(fd):
    out = b""
    while select.select([fd], [], [], 0.3)[0]:
        out += os.read(fd, 4096)
    return out.hex()


if __name__ == "__main__":
    scenario = sys.argv[1]
    assert scenario in DURING or scenario in AFTER, scenario
    ptys = [os.openpty() for _ in range(2)]
    a, b = (tutel.PyTutelDevice(os.ttyname(s), 115200) for _, s in ptys)
    closed = tutel.PyTutelDevice("/dev/vexa-never-opened", 115200)
    out = {}

    async def main():
        for dev in (a, b):
            await dev.start_data_stream(sdk.MessageParser("p", sdk.MsgType.Tutel))
        # Each start's record of its port comes from a worker, a moment after the start: it is not
        # the scenario's.
        assert RECORDS.wait(lambda got: sum(name == "vexa_device_sdk.python.py_serial" and m.startswith("Connected to port")
                                            for name, _, m in got) == 2)
        RECORDS.clear()
        await DURING.get(scenario, nothing)(a, b, closed)
    asyncio.run(main())
    if scenario in AFTER:
        AFTER[scenario](a, out)
    out["a"], out["b"] = drain(ptys[0][0]), drain(ptys[1][0])
    out["records"] = [r for r in RECORDS.list() if r[0] != "asyncio"]
    print(json.dumps(out))
