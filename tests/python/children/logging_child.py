"""The process of one logging test, run as `python -m children.logging_child <scenario> <root level>`: the
root logger passes the level named (DEBUG, INFO, WARNING) and keeps every record from before the
module's import; then the scenario (one of SCENARIOS) runs, and the records follow as JSON
(logger, level, text) on the last line of the output, after what the scenario printed."""
import asyncio
import json
import logging
import sys

from support.log_support import keep

RECORDS = keep(level=getattr(logging, sys.argv[2]))
import vexa_device_sdk  # noqa: E402


def version_and_trace():
    logging.getLogger().setLevel(1)
    vexa_device_sdk.get_bytes()


def level_raised_after_the_first_record():
    logging.getLogger("vexa_device_sdk.python.py_mod").setLevel(logging.DEBUG)
    vexa_device_sdk.get_bytes()


def arrived(text):
    """Waits until a record `text`, made on a thread of its own, has reached logging."""
    assert RECORDS.wait(lambda got: any(message == text for _, _, message in got)), f"no record {text!r}"


def worker_records_and_a_raising_filter():
    import vexa_bridge_probe as probe

    class Boom(logging.Filter):
        def filter(self, record):
            if record.getMessage() == "boom":
                raise ValueError("filter failed")
            return True
    logging.getLogger("vexa_device_sdk.test.worker").addFilter(Boom())

    async def main():
        assert await probe.log_async(2, "vexa_device_sdk::test::worker", "warned") == ()
        assert await probe.log_async(2, "vexa_device_sdk::test::worker", "boom") == ()
        assert await probe.log_async(5, "vexa_device_sdk::test::worker", "traced") == ()
    asyncio.run(main())


def every_level():
    import vexa_bridge_probe as probe

    logging.getLogger().setLevel(1)

    async def main():
        for level in (1, 2, 3, 4, 5):
            await probe.log_async(level, "vexa_device_sdk::test::levels", f"level {level}")
    asyncio.run(main())


def records_with_the_lock_held():
    import vexa_bridge_probe as probe

    target = "vexa_device_sdk::test::quiet"

    async def first():
        await probe.log_async(4, target, "first debug")
    asyncio.run(first())
    print("debug", probe.logs_while_lock_held(4, target, "second debug", 2000))
    print("warn", probe.logs_while_lock_held(2, target, "warned", 2000))
    arrived("warned")


def text_not_utf8():
    import vexa_bridge_probe as probe

    probe.log_bytes(2, "vexa_device_sdk::test::bytes", b"maker \xff\xfe name")


def worker_after_the_call_records():
    # How many records the call makes on its own thread before its worker logs: argv[3].
    import vexa_bridge_probe as probe

    probe.logs_then_a_worker_logs(2, "vexa_device_sdk::test::order", int(sys.argv[3]), "worker")
    arrived("worker")


def a_handler_calls_the_sdk():
    # The handler of the call's first record makes a record of its own through another call.
    import vexa_bridge_probe as probe

    class Calls(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "caller 0":
                probe.log_bytes(2, "vexa_device_sdk::test::order", b"from the handler")
    logging.getLogger().addHandler(Calls())  # after the keeper
    probe.logs_then_a_worker_logs(2, "vexa_device_sdk::test::order", 3, "worker")
    arrived("worker")


def a_call_record_before_a_record_of_no_call():
    """A call logs on a worker and then waits at the probe's gate; while it waits, a thread that
    runs no call logs. Both have reached logging before the gate opens."""
    import vexa_bridge_probe as probe
    from support.wait_support import WAIT, until

    async def main():
        call = asyncio.ensure_future(probe.log_then_wait(2, "vexa_device_sdk::test::order", "the call's"))
        await until(lambda: probe.gate_waiting() == 1, "the call's record made")
        probe.log_off_any_call(2, "vexa_device_sdk::test::order", "no call's")
        got = await asyncio.to_thread(RECORDS.wait, lambda got: sum(
            m in ("the call's", "no call's") for _, _, m in got) == 2, WAIT)
        print("both before the call ended" if got else "not both before the call ended")
        probe.open_gate()
        assert await call == ()
    asyncio.run(main())


def has_called_the_sdk():
    """Makes this a program that has called the SDK: its runtime watches the records' line."""
    import vexa_bridge_probe as probe

    async def call():
        return await probe.value(1, 0)
    asyncio.run(call())


def a_held_handler_holds_up_only_what_reaches_it():
    """A handler of one logger holds its first record until told; records of other loggers made
    after it reach the root's handler meanwhile. Prints which of them had arrived while it held."""
    import threading
    import vexa_bridge_probe as probe
    from support.wait_support import WAIT

    release = threading.Event()

    class Held(logging.Handler):
        def emit(self, record):
            release.wait(WAIT)

    logging.getLogger("vexa_device_sdk.test.held").addHandler(Held())
    has_called_the_sdk()
    probe.log_off_any_call(2, "vexa_device_sdk::test::held", "held")
    others = [f"other {i}" for i in range(3)]
    for text in others:
        probe.log_off_any_call(2, "vexa_device_sdk::test::other", text)
    arrived_while_held = RECORDS.wait(lambda got: all(any(m == t for _, _, m in got) for t in others), WAIT)
    print("arrived while held" if arrived_while_held and not release.is_set() else "waited for the held handler")
    release.set()
    arrived("held")


def a_handler_waits_for_the_sdk_with_its_next_record_behind_it():
    """A handler of one logger, on its first record, waits for an SDK call that logs, once a record
    of another logger has gone on past it: its own next record then waits for it on the line, and
    the call's result must not wait behind that. Prints how the handler's wait ended."""
    import concurrent.futures
    import threading
    import vexa_bridge_probe as probe
    from support.wait_support import WAIT, wait_until

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    ended = []
    HANDLER_WAIT = 20  # the line goes on past a held handler after about a second

    async def call():  # its record is the call's, made on a worker: its result waits for it
        return await probe.log_then_wait(2, "vexa_device_sdk::test::call", "the call's")

    class Waits(logging.Handler):
        def emit(self, record):
            if record.getMessage() != "held 1":
                return
            RECORDS.wait(lambda got: any(m == "other" for _, _, m in got), WAIT)
            made = asyncio.run_coroutine_threadsafe(call(), loop)
            try:
                wait_until(lambda: probe.gate_waiting() == 1, "the call's record made")
                probe.open_gate()
                made.result(HANDLER_WAIT)
                ended.append("the handler's call ended")
            except concurrent.futures.TimeoutError:
                ended.append("the handler's call timed out")

    logging.getLogger("vexa_device_sdk.test.held").addHandler(Waits())
    has_called_the_sdk()
    for target, text in (("held", "held 1"), ("other", "other"), ("held", "held 2")):
        probe.log_off_any_call(2, f"vexa_device_sdk::test::{target}", text)
    arrived("held 2")
    print(*ended)


SCENARIOS = {f.__name__: f for f in (a_handler_waits_for_the_sdk_with_its_next_record_behind_it,
                                     a_held_handler_holds_up_only_what_reaches_it, text_not_utf8, version_and_trace, level_raised_after_the_first_record,
                                     worker_records_and_a_raising_filter, every_level,
                                     records_with_the_lock_held, worker_after_the_call_records,
                                     a_handler_calls_the_sdk, a_call_record_before_a_record_of_no_call)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print(json.dumps(RECORDS.list()))
