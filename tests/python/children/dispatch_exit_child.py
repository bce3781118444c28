"""The process of the test of an exit while dispatch tasks are alive, run as
`python -m children.dispatch_exit_child <frames> <ending>`: three parsers, each started twice, are fed the
frames (hex); once the slow message callback has had a message, "done" is printed and the process
ends the way `ending` says, a one-line statement run at module level, so that what it deletes or
raises acts on the module's own objects (the parsers)."""
import asyncio
import sys
import time

import vexa_device_sdk as sdk
from support.wait_support import until

FRAMES = bytes.fromhex(sys.argv[1])
seen = []


def callback(device_id, message):
    seen.append(message)
    time.sleep(0.001)  # still delivering while the interpreter goes down


sdk.set_msg_resp_callback(callback)
parsers = [sdk.MessageParser(str(i), sdk.MsgType.Tutel) for i in range(3)]


async def main():
    for p in parsers:
        for _ in range(2):
            await p.start_message_stream()
    for p in parsers:
        p.receive_data(FRAMES)
    await until(lambda: seen, "the first delivery")


asyncio.run(main())
print("done", flush=True)
exec(sys.argv[2])
