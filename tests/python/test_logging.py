"""Records reach Python's logging: level mapping, Trace never emitted, per-logger caching."""
import json
import textwrap


def records_of(python_run, body, prelude="logging.basicConfig(level=logging.DEBUG)"):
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
    return [tuple(x) for x in json.loads(r.stdout.strip().splitlines()[-1])]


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
