"""The process of the serial tests whose stream ends while its device stays, run as
`python -m children.serial_end_child <ending> <frame>` (the frame in hex), the ending "end_of_stream",
"read_error" or "end_of_stream_beside_calls". The port's and the stream's records are kept from their first, so that their
loggers are enabled from then on.

The test plays the device on the master of a pseudo-terminal and keeps it open to the end: the
master tells (POLLHUP) once no descriptor of the slave is left, that is once the SDK has closed the
port. Each end record of the read loop is looked at as it is written: whether the master told so
then. Each ending is one Linux promises, whatever the timing:
- end_of_stream: once the frame is delivered, the terminal is set to answer a read that finds
  nothing with 0 bytes at once (VMIN and VTIME 0), which is the end of the stream.
- read_error: the slave is the controlling terminal of this process, which leads a session of
  its own; once the frame is delivered, another process group takes the terminal's foreground,
  and a read by a process of the background that ignores SIGTTIN fails with EIO.

- end_of_stream_beside_calls: the end of the stream while four other threads feed parsers
  damaged frames, each call logging hundreds of errors, from the frame's delivery to the loop's
  last record.

Prints the port's name, then the records, the message callback's calls and the loop's end records
with whether the port was closed as each was written, as JSON, once the loop has written its last."""
import asyncio
import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import termios
import threading
import tty

ENDING, FRAME = sys.argv[1], bytes.fromhex(sys.argv[2])
if ENDING == "read_error":
    os.setsid()  # the leader of a new session, which may take a controlling terminal
master, slave = os.openpty()
tty.setraw(slave)
PATH = os.ttyname(slave)
if ENDING == "read_error":
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    # In the background, a read is then answered with EIO rather than a stop, and changing the
    # terminal's settings (the SDK's open does) is allowed.
    signal.signal(signal.SIGTTIN, signal.SIG_IGN)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)

from support.log_support import keep  # noqa: E402

records = keep(fields=("name", "levelname", "message"),
               loggers=("vexa_device_sdk.serial.serialport", "vexa_device_sdk.python.py_serial"))
import vexa_device_sdk as sdk  # noqa: E402
from support.port_support import LoopEnd  # noqa: E402
from support.wait_support import WAIT  # noqa: E402

calls, arrived = [], threading.Semaphore(0)


def callback(device_id, message):
    calls.append(message)
    arrived.release()


def slave_closed():
    """Whether the master tells that no descriptor of the slave is left."""
    hang_up = select.poll()
    hang_up.register(master, 0)  # POLLHUP is always told
    return bool(hang_up.poll(0))


def noise(stop):
    """Feeds a parser damaged frames, 600 a call, until `stop` is set."""
    damaged = FRAME[:-1] + bytes([FRAME[-1] ^ 0x03])
    parser = sdk.MessageParser("noise", sdk.MsgType.Tutel)
    while not stop.is_set():
        parser.receive_data(damaged * 600)


async def main():
    stream = sdk.PySerialStream(PATH, 115200)
    assert await stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel)) == ()
    os.write(master, FRAME)
    assert await asyncio.to_thread(arrived.acquire, True, WAIT)
    foreground = None
    stop = threading.Event()
    noisy = [threading.Thread(target=noise, args=(stop,)) for _ in range(4 if ENDING.endswith("beside_calls") else 0)]
    for thread in noisy:
        thread.start()
    with LoopEnd(slave_closed) as end:
        if ENDING.startswith("end_of_stream"):
            attrs = termios.tcgetattr(slave)
            attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 0
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        else:
            foreground = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], process_group=0)
            os.tcsetpgrp(slave, foreground.pid)
        os.close(slave)  # the SDK's is the last descriptor of the slave
        os.write(master, b"\x00")  # a byte to read: the read after it (or at it) ends the stream
        try:
            ends = await asyncio.to_thread(end.wait)
        finally:
            stop.set()
            for thread in noisy:
                thread.join()
            if foreground is not None:
                foreground.kill()
                foreground.wait()
    # The stream object (its write half) lives to here: only the read loop's end may close the port.
    del stream
    return ends


sdk.set_msg_resp_callback(callback)
print("port", PATH, flush=True)
ends = asyncio.run(main())
print(json.dumps({"records": records.list(), "calls": calls, "ends": ends}))
