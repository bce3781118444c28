"""The process of the serial test whose device goes away and comes back, run as
`python -m children.serial_return_child <frame> <frame>` (hex): the records of the port and of the stream
are kept from their first, so that their loggers are enabled from then on. The port name is a link,
pointed at a new device once the first has gone away; each device sends one of the frames.

When the first device goes away, the first loop's end records are looked at as they are written:
whether the port was free then. It prints the records once the first loop has written its last
("closed <records>"), the link ("link <path>"), and last the records, the message callback's calls
and the first loop's end records with what was seen at each, as JSON."""
import asyncio
import json
import os
import select
import sys
import tempfile
import threading
import tty

from support.log_support import keep

records = keep(fields=("name", "levelname", "message"),
               loggers=("vexa_device_sdk.serial.serialport", "vexa_device_sdk.python.py_serial"))
import vexa_device_sdk as sdk  # noqa: E402
from support.port_support import LoopEnd, port_unlocked  # noqa: E402

FRAMES = [bytes.fromhex(frame) for frame in sys.argv[1:]]
calls, arrived, ends = [], threading.Semaphore(0), []


def callback(device_id, message):
    calls.append(message)
    arrived.release()


def pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


async def main(folder):
    link = os.path.join(folder, "ttyDEV")
    master, slave, path = pty()
    os.symlink(path, link)
    stream = sdk.PySerialStream(link, 115200)
    parser = sdk.MessageParser("dev", sdk.MsgType.Tutel)
    assert await stream.write_data(b"x") == ()
    assert await stream.start_data_stream(parser) == ()
    os.write(master, FRAMES[0])
    assert await asyncio.to_thread(arrived.acquire, True, 60)
    with LoopEnd(lambda: port_unlocked(slave)) as end:
        os.close(master)
        ends.extend(await asyncio.to_thread(end.wait))
    print("closed", json.dumps(records.list()), flush=True)
    assert await stream.write_data(b"y") == ()
    master2, slave2, path2 = pty()
    os.remove(link)
    os.symlink(path2, link)
    assert await stream.start_data_stream(parser) == ()
    os.write(master2, FRAMES[1])
    assert await asyncio.to_thread(arrived.acquire, True, 60)
    assert await stream.write_data([0x42]) == ()
    assert select.select([master2], [], [], 60)[0] and os.read(master2, 10) == b"\x42"
    print("link", link)


sdk.set_msg_resp_callback(callback)
with tempfile.TemporaryDirectory() as folder:
    asyncio.run(main(folder))
print(json.dumps({"records": records.list(), "calls": calls, "ends": ends}))
