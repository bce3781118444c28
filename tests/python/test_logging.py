"""Records reach Python's logging: level mapping, Trace never emitted, per-logger caching, the order and
time of records made inside a call, and the bound on what a call holds."""
import json
import os

import pytest


def run_with_records(python_run, scenario, level="DEBUG", args=()):
    """Runs `scenario` of logging_child, the root logger passing `level`; returns the records Python's
    logging got and the lines printed."""
    r = python_run(module="children.logging_child", args=[scenario, level, *args])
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


def test_a_worker_logs_without_the_interpreter_lock(python_run):
    # A worker's record waits in its line: the worker goes on while another thread holds the lock,
    # and the record reaches logging once the lock is free. One the logger drops is not even queued.
    recs, printed = run_with_records(python_run, "records_with_the_lock_held", level="INFO")
    assert printed == ["debug True", "warn True"]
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


HELD_MAX = 1000  # records made inside one call that wait for its return; the rest are counted
DROPPED = "Dropped %d records made inside one call: at most 1000 wait for the call to return"
BRIDGE = "vexa_device_sdk.python.logging_bridge"


# The call's records wait for its return; the worker's record, made after them while the call waits
# for that worker with the interpreter lock let go, waits for none of them: it may come first. Each
# thread's records keep their order, and the call's dropped ones are counted in their place.
@pytest.mark.parametrize("count", [0, 3, HELD_MAX + 500])
def test_a_worker_record_made_during_a_call_does_not_wait_for_the_call_records(python_run, count):
    recs = records_of(python_run, "worker_after_the_call_records", args=[str(count)])
    got = [(name, msg) for name, _, msg in recs if name in ("vexa_device_sdk.test.order", BRIDGE)]
    kept = min(count, HELD_MAX)
    expected = [("vexa_device_sdk.test.order", f"caller {i}") for i in range(kept)]
    if count > kept:
        expected.append((BRIDGE, DROPPED % (count - kept)))
    worker = ("vexa_device_sdk.test.order", "worker")
    assert got.count(worker) == 1
    assert [r for r in got if r != worker] == expected


def test_records_of_a_call_made_inside_a_handler_come_after_the_ones_made_before(python_run):
    # The keeper sees each record before the handler that makes another from it.
    recs = records_of(python_run, "a_handler_calls_the_sdk")
    got = [msg for name, _, msg in recs if name == "vexa_device_sdk.test.order"]
    assert got.count("worker") == 1  # its own thread's: it may come anywhere among them
    assert [msg for msg in got if msg != "worker"] == ["caller 0", "caller 1", "caller 2", "from the handler"]


def test_a_call_record_made_before_a_record_of_no_call_reaches_logging_first(python_run):
    # The call is still waiting: its record does not wait for its end to take its place.
    recs, printed = run_with_records(python_run, "a_call_record_before_a_record_of_no_call")
    assert printed == ["both before the call ended"]
    assert [m for name, _, m in recs if name == "vexa_device_sdk.test.order"] == ["the call's", "no call's"]


def test_a_handler_that_holds_a_record_holds_up_no_other_handler(python_run):
    # The records after the held one go on to the root's handler without it.
    recs, printed = run_with_records(python_run, "a_held_handler_holds_up_only_what_reaches_it")
    assert printed == ["arrived while held"]
    got = [m for name, _, m in recs if name.startswith("vexa_device_sdk.test.")]
    assert got[:3] == ["other 0", "other 1", "other 2"] and got[3:] == ["held"], got


def test_a_handler_that_waits_for_the_sdk_gets_its_result_past_its_own_next_record(python_run):
    recs, printed = run_with_records(python_run, "a_handler_waits_for_the_sdk_with_its_next_record_behind_it")
    assert printed == ["the handler's call ended"]
    got = [m for name, _, m in recs if name.startswith("vexa_device_sdk.test.")]
    assert sorted(got) == ["held 1", "held 2", "other", "the call's"], got


NOISY_LINE_CHILD = """
import json, logging, resource, time
from support.kit_frames import dongle_app, load_pb2

class Kept(logging.Handler):
    # Keeps (logger, text, created, the time it is handled) while `keeping`; counts every record.
    def __init__(self):
        super().__init__()
        self.keeping, self.items, self.count = True, [], 0
    def emit(self, record):
        self.count += 1
        if self.keeping:
            self.items.append((record.name, record.getMessage(), record.created, time.time()))

kept = Kept()
logging.getLogger().addHandler(kept)
logging.getLogger().setLevel(logging.DEBUG)
import vexa_device_sdk as sdk

bad = bytearray(dongle_app(load_pb2()[0], 5))
bad[-1] ^= 0x03  # its check value
bad = bytes(bad)
frames = {size} // len(bad) // 20 * 20
p = sdk.MessageParser("noisy", sdk.MsgType.Tutel)
p.receive_data(bad * 10)  # the loggers and the parser's buffer, made before the measure
data = bad * frames
kept.items.clear()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.time()
p.receive_data(data)
end = time.time()
grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
call = kept.items
# What the same frames make after the same start, fed a few at a time so that no call drops any.
kept.keeping = False
counter = sdk.MessageParser("counter", sdk.MsgType.Tutel)
counter.receive_data(bad * 10)
kept.count = 0
for _ in range(frames // 20):
    counter.receive_data(bad * 20)
print(json.dumps(dict(grown_kib=grown_kib, start=start, end=end, records=call, made=kept.count)))
"""


@pytest.fixture(scope="module")
def noisy_line(tmp_path_factory):
    """One receive_data of 2 MB of kit frames that fail their check, in a child process: its peak
    memory growth, its start and end, and the records it handed to logging."""
    from conftest import run_python
    # Under AddressSanitizer, freed blocks are held back to catch late uses: the texts of the
    # records dropped, each freed at once, would count as growth.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
    r = run_python(NOISY_LINE_CHILD.format(size=2 << 20), timeout=300, env={"ASAN_OPTIONS": asan})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_what_one_call_holds_is_bounded_and_its_drops_counted(noisy_line):
    # Held whole, the records of 2 MB of bad frames took over 50 MiB.
    assert noisy_line["grown_kib"] < 16 * 1024
    records = noisy_line["records"]
    parser = [r for r in records if r[0] == "vexa_device_sdk.proto.msg_parser"]
    assert len(parser) == HELD_MAX and len(records) == HELD_MAX + 1
    assert parser[0][1] == "CRC verification failed" or parser[0][1].startswith("CRC16 verification failed")
    # The counter saw the same frames, a few per call.
    made = noisy_line["made"]
    assert made > 2 * HELD_MAX
    assert records[-1][:2] == [BRIDGE, DROPPED % (made - HELD_MAX)]


def test_a_record_keeps_the_time_it_was_made(noisy_line):
    start, end = noisy_line["start"], noisy_line["end"]
    created = [r[2] for r in noisy_line["records"]]
    handled = noisy_line["records"][0][3]
    # Every record is made inside the call and waits for its return: all were made before the first
    # was handled. Stamped when handed over, each after the first would carry a time past that.
    # (No bound from the call's length: the call's thread may be held up anywhere in it.)
    assert start - 0.001 <= created[0]
    assert created == sorted(created)
    assert created[-1] < handled <= end
