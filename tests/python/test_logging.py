"""Records reach Python's logging: level mapping, Trace never emitted, per-logger caching."""
import json

import pytest


def run_with_records(python_run, scenario, level="DEBUG"):
    """Runs `scenario` of logging_child, the root logger passing `level`; returns the records Python's
    logging got and the lines printed."""
    r = python_run(module="children.logging_child", args=[scenario, level])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    return [tuple(x) for x in json.loads(lines[-1])], lines[:-1]


def records_of(python_run, scenario, **kw):
    return run_with_records(python_run, scenario, **kw)[0]


def test_import_logs_the_version_and_never_trace(python_run):
    recs = records_of(python_run, "version_and_trace")
    assert ("vexa_device_sdk.python.py_mod", 20, "vexa_device_sdk version: 0.4.0") in recs
    assert ("vexa_device_sdk.python.py_mod", 20, "data len: 108") in recs
    assert all(level != 5 for _, level, _ in recs)
    assert not any(msg.startswith("Registering child module ") for _, _, msg in recs)


def test_a_text_that_is_not_utf8_arrives_with_replacement_characters(python_run):
    recs = records_of(python_run, "text_not_utf8")
    assert ("vexa_device_sdk.test.bytes", 30, "maker \ufffd\ufffd name") in recs


def test_logger_level_is_cached_per_target(python_run):
    # Disabled at the first record, the logger stays disabled for the module's records.
    recs = records_of(python_run, "level_raised_after_the_first_record", level="WARNING")
    assert recs == []


def test_records_from_worker_threads_and_a_raising_filter(python_run):
    recs = records_of(python_run, "worker_records_and_a_raising_filter")
    worker = [r for r in recs if r[0] == "vexa_device_sdk.test.worker"]
    assert worker == [("vexa_device_sdk.test.worker", 30, "warned")]


def test_levels_map_to_python_levels_and_trace_is_never_built(python_run):
    recs = records_of(python_run, "every_level")
    levels = [(level, msg) for name, level, msg in recs if name == "vexa_device_sdk.test.levels"]
    assert levels == [(40, "level 1"), (30, "level 2"), (20, "level 3"), (10, "level 4")]


def test_dropped_records_do_not_wait_for_the_interpreter_lock(python_run):
    # Once a target's logger is known to drop a level, a worker logs at that level without the
    # lock; a record the logger takes still needs it (and arrives once the lock is free).
    recs, printed = run_with_records(python_run, "records_with_the_lock_held", level="INFO")
    assert printed == ["debug True", "warn False"]
    assert [r for r in recs if r[0] == "vexa_device_sdk.test.quiet"] == [
        ("vexa_device_sdk.test.quiet", 30, "warned")]


INTERRUPT_CHILD = """
import asyncio, logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
raised = {raised}

class Raising(logging.Handler):
    def emit(self, record):
        if record.name.startswith("vexa_device_sdk.") and "version" not in record.getMessage():
            if raised is ValueError:
                # As any handler's own failure: logging reports it and goes on.
                try:
                    raise ValueError("handler failed")
                except ValueError:
                    self.handleError(record)
            else:
                raise raised

logging.getLogger().addHandler(Raising())
import vexa_device_sdk as sdk
from vexa_device_sdk import orvik
import vexa_bridge_probe as probe

async def call():
    return {call}

try:
    print("returned", repr(asyncio.run(call())))
except BaseException as e:
    print("raised", type(e).__name__)
"""

# Calls whose records are made on the calling thread: a plain function, a function with two
# records, and an operation that logs in its start.
LOGGING_CALLS = [
    "sdk.get_bytes()",
    "orvik.init_config(orvik.OrvikFirmwareType.V1Touch)",
    "await probe.log_async(2, 'vexa_device_sdk::test::caller', 'warned')",
]


@pytest.mark.parametrize("raised, printed", [
    ("KeyboardInterrupt", "raised KeyboardInterrupt"),
    ("SystemExit", "raised SystemExit"),
    ("ValueError", "returned"),
])
@pytest.mark.parametrize("call", LOGGING_CALLS)
def test_a_handler_interrupt_comes_out_of_the_call(python_run, call, raised, printed):
    r = python_run(INTERRUPT_CHILD.format(raised=raised, call=call))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(printed), (r.stdout, r.stderr)
    if raised == "ValueError":
        assert "--- Logging error ---" in r.stderr
