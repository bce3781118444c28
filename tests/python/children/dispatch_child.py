"""The process of one message-dispatch test, run as `python -m children.dispatch_child` with its parameters
as JSON on stdin: logging captured from before the import, one parser, `starts` message streams,
the frames fed in one call each, a wait, then the records, callback calls and buffers as JSON on
the last line of the output.

A marker message (id `marker`) fed last means, once it reaches the callback (once per start),
that every frame before it has been dispatched; its own call and records are left out.

Parameters: device, msg_type (a MsgType name), starts, frames (hex texts), marker, callback (the
name of one of CALLBACKS, with `stored` for "stored"), wait (the name of one of WAITS) and
wait_args (its keyword arguments)."""
import asyncio
import json
import sys
import threading

from support.log_support import keep
from support.wait_support import until

# The version line at import and the parser's own records are not the dispatch's.
IGNORED = ("vexa_device_sdk.python.py_mod", "vexa_device_sdk.proto.msg_parser")
FIRST = '{"Dongle2App":{"msgId":1}}'


class Child:
    """What the callbacks and waits share: the records, the calls and the marker's arrivals."""

    def __init__(self, params, records):
        self.params = params
        self.marker = '"msgId":%d' % params["marker"]
        self.records = records
        self.calls = []
        self.marker_seen = threading.Semaphore(0)
        self.release = threading.Event()

    def call(self, who, message):
        self.calls.append([who, message])
        if self.marker in message:
            self.marker_seen.release()

    async def markers(self, count, timeout=60):
        for _ in range(count):
            assert await asyncio.to_thread(self.marker_seen.acquire, True, timeout)
        # Records reach logging on a line of their own, beside the callback's, in the order they
        # were made: once the markers' own records are in, so is every record made before them.
        marker_id = str(self.params["marker"])
        await self.records.until(lambda got: sum(marker_id in r[2] for r in got) >= count,
                                 f"the records of {count} markers")


# Callbacks: each takes the child and the module and installs what the test calls for.

def recording(child, sdk):
    sdk.set_msg_resp_callback(lambda device_id, message: child.call(device_id, message))


def no_callback(child, sdk):
    pass


def unset(child, sdk):
    """A callback set and then unset with None, as the demo does on its way out."""
    sdk.set_msg_resp_callback(lambda device_id, message: child.call(device_id, message))
    sdk.set_msg_resp_callback(None)


def raising(child, sdk):
    def callback(device_id, message):
        child.call(device_id, message)
        if child.marker not in message:
            raise ValueError("rejected " + message)
    sdk.set_msg_resp_callback(callback)


# Objects stored as the callback that cannot take its call, by the text that makes them.
STORABLE = {"5": 5, "lambda: None": lambda: None}


def stored(child, sdk):
    sdk.set_msg_resp_callback(STORABLE[child.params["stored"]])


def replacing(child, sdk):
    """The first call installs the callback that takes the calls from the next message on."""
    def second(device_id, message):
        child.call("second", message)

    def first(device_id, message):
        child.calls.append(["first", message])
        sdk.set_msg_resp_callback(second)
    sdk.set_msg_resp_callback(first)


def holding_the_first(child, sdk):
    """Holds the dispatch task on message 1 until the wait lets it go."""
    def callback(device_id, message):
        child.call(device_id, message)
        if message == FIRST:
            child.release.wait(120)
    sdk.set_msg_resp_callback(callback)


CALLBACKS = {f.__name__: f for f in (recording, no_callback, unset, raising, stored, replacing, holding_the_first)}


# Waits: each takes the child and the parser, and returns once what the test looks at has happened.

async def markers(child, parser, count=None, settle=0):
    """The marker once per start (or `count` times), then `settle` seconds in which a stray
    delivery could still show itself: nothing announces one that never comes."""
    await child.markers(child.params["starts"] if count is None else count)
    await asyncio.sleep(settle)


async def records(child, parser, text, count=1):
    """At least `count` records that contain `text`: for messages no callback call marks."""
    await child.records.until(lambda got: sum(text in r[2] for r in got) >= count, f"{count} records with {text!r}")


async def feed_while_held(child, parser, stream, chunk):
    """Once the callback holds message 1, the frames of the file `stream` fed in `chunk`-byte
    pieces; then the callback is let go and the marker awaited."""
    await until(lambda: child.calls, "the first call")
    with open(stream, "rb") as f:
        data = f.read()
    for i in range(0, len(data), chunk):
        parser.receive_data(data[i:i + chunk])
    child.release.set()
    await child.markers(1, timeout=120)


WAITS = {f.__name__: f for f in (markers, records, feed_while_held)}


def main():
    params = json.load(sys.stdin)
    child = Child(params, keep())
    import vexa_device_sdk as sdk
    from vexa_device_sdk import tutel

    CALLBACKS[params["callback"]](child, sdk)

    async def run():
        parser = sdk.MessageParser(params["device"], getattr(sdk.MsgType, params["msg_type"]))
        for _ in range(params["starts"]):
            assert await parser.start_message_stream() == ()
        for frame in params["frames"]:
            assert parser.receive_data(bytes.fromhex(frame)) is None
        await WAITS[params["wait"]](child, parser, **params["wait_args"])
    asyncio.run(run())

    marker_id = str(params["marker"])
    buffers = {name: getattr(tutel, "get_" + name + "_buffer")(2**32, True) for name in ("flex", "afe", "imu", "mag")}
    calls = [c for c in child.calls if child.marker not in c[1]]
    kept = [r for r in child.records.list()
            if r[0] not in IGNORED and r[0].startswith("vexa_device_sdk.") and marker_id not in r[2]]
    print(json.dumps({"records": kept, "calls": calls, "buffers": buffers}))


if __name__ == "__main__":
    main()
