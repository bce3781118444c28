"""A signal's handler that raises (sys.exit() in a SIGTERM handler, KeyboardInterrupt) while the SDK
runs Python code on the loop's thread: the exception reaches the program, and every awaiting task
is still woken."""
import asyncio

import pytest

import vexa_bridge_probe as probe
import vexa_device_sdk as sdk
from support.port_support import Pty

# How long a task may take to be woken: only a broken test waits this long.
WOKEN_WITHIN = 10


class LoopWhoseHandlerRaisesInCallSoon(asyncio.SelectorEventLoop):
    """A loop on which, once armed, a signal's handler raises SystemExit(143) inside the next
    call_soon: before the callback is queued, or after."""

    armed = None

    def call_soon(self, *args, **kwargs):
        when, self.armed = self.armed, None
        if when == "before":
            raise SystemExit(143)
        handle = super().call_soon(*args, **kwargs)
        if when == "after":
            raise SystemExit(143)
        return handle


@pytest.fixture
def pty():
    p = Pty()
    yield p
    p.close()


def run_guarded(loop, awaitable):
    """Runs the loop until `awaitable` is done; a task that is never woken stops it after a while."""
    guard = loop.call_later(WOKEN_WITHIN, loop.stop)
    try:
        return loop.run_until_complete(awaitable)
    finally:
        guard.cancel()


# (what is called, what it ends with): one that ends within the call, one that ends on a worker,
# and a serial port's write.
CALLS = [
    ("at once", lambda stream: probe.value(7), 7),
    ("on a worker", lambda stream: probe.value(7, 50), 7),
    ("write_data", lambda stream: stream.write_data(b"\x01\x02\x03"), ()),
]


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("armed_at", ["call", "settle"])
@pytest.mark.parametrize("name, call, result", CALLS, ids=[c[0] for c in CALLS])
def test_an_exception_raised_inside_the_loops_call_soon_reaches_the_program(pty, name, call, result, armed_at,
                                                                             when):
    # Armed just before the call, call_soon is first called by the call itself (its result
    # handed to the loop) when it ends at once, or else by the settling of its future; armed
    # after the call, by the settling. Either way the program gets SystemExit from the loop's
    # run or from the call, and the task that awaits the future is woken with its result.
    loop = LoopWhoseHandlerRaisesInCallSoon()
    try:
        stream = sdk.PySerialStream(pty.path, 115200)

        async def start():
            await stream.start_data_stream(sdk.MessageParser("dev", sdk.MsgType.Tutel))
        run_guarded(loop, start())
        for round in range(3):
            async def main():
                if armed_at == "call":
                    loop.armed = when
                future = call(stream)
                if armed_at == "settle":
                    loop.armed = when
                return await future

            task = loop.create_task(main())
            with pytest.raises(SystemExit) as raised:
                run_guarded(loop, task)
            assert raised.value.code == 143, f"round {round}"
            assert loop.armed is None, f"round {round}: call_soon was not called"
            if task.done():
                # Raised by the call itself, in the task: the call returned no future.
                assert isinstance(task.exception(), SystemExit), f"round {round}"
            else:
                assert run_guarded(loop, task) == result, f"round {round}: the task was not woken"
    finally:
        loop.close()
