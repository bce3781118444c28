"""Records reach Python's logging: level mapping, Trace never emitted, per-logger caching."""
import json
import textwrap


def run_with_records(python_run, body, prelude="logging.basicConfig(level=logging.DEBUG)"):
    """Runs `body` after the import; returns the records Python's logging got and the lines printed."""
    code = "\n".join([
        "import json, logging",
        "records = []",
        "class Keep(logging.Handler):",
        "    def emit(self, record):",
        "        records.append((record.name, record.levelno, record.getMessage()))",
        prelude,
        "logging.getLogger().addHandler(Keep())",
        "import vexa_device_sdk",
        textwrap.dedent(body),
        "print(json.dumps(records))",
    ])
    r = python_run(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    return [tuple(x) for x in json.loads(lines[-1])], lines[:-1]


def records_of(python_run, body, **kw):
    return run_with_records(python_run, body, **kw)[0]



def test_import_logs_the_version_and_never_trace(python_run):
    recs = records_of(python_run, "logging.getLogger().setLevel(1)\nvexa_device_sdk.get_bytes()")
    assert ("vexa_device_sdk.python.py_mod", 20, "vexa_device_sdk version: 0.4.0") in recs
    assert ("vexa_device_sdk.python.py_mod", 20, "data len: 108") in recs
    assert all(level != 5 for _, level, _ in recs)
    assert not any(msg.startswith("Registering child module ") for _, _, msg in recs)


def test_logger_level_is_cached_per_target(python_run):
    # Disabled at the first record, the logger stays disabled for the module's records.
    recs = records_of(python_run, """
logging.getLogger("vexa_device_sdk.python.py_mod").setLevel(logging.DEBUG)
vexa_device_sdk.get_bytes()
""", prelude="logging.basicConfig(level=logging.WARNING)")
    assert recs == []


def test_records_from_worker_threads_and_a_raising_filter(python_run):
    recs = records_of(python_run, """
import asyncio, vexa_bridge_probe as probe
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
""")
    worker = [r for r in recs if r[0] == "vexa_device_sdk.test.worker"]
    assert worker == [("vexa_device_sdk.test.worker", 30, "warned")]


def test_levels_map_to_python_levels_and_trace_is_never_built(python_run):
    recs = records_of(python_run, """
import asyncio, vexa_bridge_probe as probe
logging.getLogger().setLevel(1)
async def main():
    for level in (1, 2, 3, 4, 5):
        await probe.log_async(level, "vexa_device_sdk::test::levels", f"level {level}")
asyncio.run(main())
""")
    levels = [(level, msg) for name, level, msg in recs if name == "vexa_device_sdk.test.levels"]
    assert levels == [(40, "level 1"), (30, "level 2"), (20, "level 3"), (10, "level 4")]


def test_dropped_records_do_not_wait_for_the_interpreter_lock(python_run):
    # Once a target's logger is known to drop a level, a worker logs at that level without the
    # lock; a record the logger takes still needs it (and arrives once the lock is free).
    recs, printed = run_with_records(python_run, """
import asyncio, vexa_bridge_probe as probe
target = "vexa_device_sdk::test::quiet"
async def first():
    await probe.log_async(4, target, "first debug")
asyncio.run(first())
print("debug", probe.logs_while_lock_held(4, target, "second debug", 2000))
print("warn", probe.logs_while_lock_held(2, target, "warned", 200))
""", prelude="logging.basicConfig(level=logging.INFO)")
    assert printed == ["debug True", "warn False"]
    assert [r for r in recs if r[0] == "vexa_device_sdk.test.quiet"] == [
        ("vexa_device_sdk.test.quiet", 30, "warned")]
