"""Shared test set-up: where the built extension lives, and a helper for subprocess checks."""
import asyncio
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

# `support` (the modules the tests share) and `children` (programs a test runs as a process of its
# own) are packages beside this file: pytest puts this folder on the import path, and run_python
# hands that path on to the children.

# Assertions in the shared helper modules report their operands as the tests' own do.
pytest.register_assert_rewrite("support.hand_support", "support.ble_support")

# pytest.ini puts build/python on the import path; a build elsewhere (VEXA_BUILD_DIR) goes before it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_PY = os.path.join(os.environ.get("VEXA_BUILD_DIR", os.path.join(ROOT, "build")), "python")
if sys.path[0] != BUILD_PY:
    sys.path.insert(0, BUILD_PY)

# The BLE fixtures: one private system bus for the whole run, since the module keeps the one bus
# connection it opened first.
pytest_plugins = ["support.ble_support"]


def pytest_configure(config):
    import logging
    import tempfile
    from support.log_support import HEARD
    HEARD.in_run = True
    told = tempfile.NamedTemporaryFile(prefix="vexa-heard-", delete=False)
    told.close()
    os.environ[HEARD.ENV] = told.name  # the children's Records tell what they kept through it
    logging.getLogger("vexa_device_sdk").addHandler(HEARD)


def pytest_unconfigure(config):
    from support.log_support import HEARD
    path = os.environ.pop(HEARD.ENV, None)
    if path and os.path.exists(path):
        os.unlink(path)


# The simulated hand is a thread of this interpreter. A full collection on the test's thread holds
# the interpreter lock for its whole length, stalling the hand; over the objects a long run keeps
# alive it can outlast the client's 50 ms attempt limit, and the test sees a retry that a real
# hand on its own bus would never cause. So the collector never scans what exists once the tests
# are collected (it lives to the end of the run anyway), and runs between tests, not inside them.
# Tests that need garbage gone call gc.collect() themselves.
# The loggers the README lists are held to the records the tests hear (test_reference.py): that
# check runs last, and judges only a run of every test file.
LOGGERS_HEARD_CHECK = "test_the_loggers_listed_are_those_whose_records_the_tests_hear"

# A run spread over processes (pytest-xdist, `-n`) has no last test: each worker hears the records
# of its own share, and tells what it heard when it ends (workeroutput); the process that started
# the workers judges the union once all have ended, and reports the check as the test it is.


def _is_worker(config):
    return hasattr(config, "workerinput")


def _has_workers(config):
    return not _is_worker(config) and config.pluginmanager.has_plugin("dsession")


def pytest_collection_modifyitems(session, config, items):
    from support.log_support import HEARD
    here = os.path.dirname(os.path.abspath(__file__))
    every_file = {n for n in os.listdir(here) if n.startswith("test_") and n.endswith(".py")}
    HEARD.whole_run = {os.path.basename(str(item.path)) for item in items} == every_file
    if _is_worker(config):
        judged_at_the_end = [item for item in items if item.name == LOGGERS_HEARD_CHECK]
        if judged_at_the_end:
            items[:] = [item for item in items if item.name != LOGGERS_HEARD_CHECK]
            config.hook.pytest_deselected(items=judged_at_the_end)
            config.workeroutput["vexa_heard_check"] = judged_at_the_end[0].nodeid
    items.sort(key=lambda item: item.name == LOGGERS_HEARD_CHECK)


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    if _is_worker(config):
        from support.log_support import HEARD
        config.workeroutput["vexa_heard"] = sorted(HEARD.all_names())
        config.workeroutput["vexa_whole_run"] = HEARD.whole_run
    elif _has_workers(config):
        _judge_the_loggers_heard(session)


_WORKER_OUTPUTS = []  # in the process that started the workers: what each told at its end


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    _WORKER_OUTPUTS.append(None if error else getattr(node, "workeroutput", None))


def _judge_the_loggers_heard(session):
    """The loggers check over what every worker heard: reported as a passed or failed test, when
    every worker ended and each ran every test file; otherwise not at all (the run failed or
    held only some files, as the check's own skip says)."""
    from _pytest.reports import TestReport
    outputs = _WORKER_OUTPUTS
    if not outputs or any(o is None or "vexa_heard" not in o for o in outputs):
        return
    nodeids = {o.get("vexa_heard_check") for o in outputs} - {None}
    if len(nodeids) != 1 or not all(o["vexa_whole_run"] for o in outputs):
        return
    from test_reference import loggers_heard_verdict
    heard = set().union(*(o["vexa_heard"] for o in outputs))
    failure = loggers_heard_verdict(heard)
    nodeid = nodeids.pop()
    path, _, name = nodeid.partition("::")
    report = TestReport(nodeid, (path, None, name), {name: 1}, "failed" if failure else "passed",
                        failure, "call")
    session.config.hook.pytest_runtest_logreport(report=report)
    if failure:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def _loggers_heard(request):
    from support.log_support import HEARD
    function = getattr(request, "function", None)
    HEARD.counting = function is not None and "probe" not in function.__code__.co_names
    try:
        yield
    finally:
        HEARD.counting = False


def pytest_collection_finish(session):
    gc.collect()
    gc.freeze()


@pytest.fixture(autouse=True)
def _collector_between_tests():
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


# pytest.ini gives every test a time limit (pytest-timeout), whose alarm fails a hung test with the
# stacks of the threads. A test hung in an await is stopped inside its event loop's poll, and its
# trace shows the loop, not the await: the stacks of the loop's tasks go first. The hook is
# pytest-timeout's own, so it is optional: a run without that plugin (a machine without it, or
# `-p no:timeout` when debugging) would otherwise stop at collection on an unknown hook.
@pytest.hookimpl(hookwrapper=True, optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    yield
    fail = signal.getsignal(signal.SIGALRM)
    if settings.method != "signal" or not callable(fail):
        return

    def tasks_then_fail(signum, frame):
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        for task in asyncio.all_tasks(loop) if loop is not None else ():
            task.print_stack(file=sys.stderr)
        fail(signum, frame)

    signal.signal(signal.SIGALRM, tasks_then_fail)


def run_python(code=None, env=None, timeout=60, module=None, input=None, args=()):
    """Runs `code`, or the module named `module` as a script with `args` as its arguments, in a fresh
    interpreter that imports what the tests import, with `input` on its stdin; returns the result.
    A variable that `env` sets to None is left out of the child's environment."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    what = ["-m", module] if module else ["-c", textwrap.dedent(code)]
    return subprocess.run(
        [sys.executable, *what, *args],
        capture_output=True, text=True, env=full_env, timeout=timeout, input=input,
    )


@pytest.fixture
def python_run():
    return run_python


@pytest.fixture
def client(hand):
    """A client of the module's simulated `hand` at 115200 baud, slave 1."""
    from support.hand_support import client_of
    return client_of(hand)


@pytest.fixture
def deliveries():
    """The message callback's calls as (device id, message text), and a wait until there are at
    least n of them, or until a predicate of the calls holds; the wait returns a copy of the calls."""
    import vexa_device_sdk as sdk
    calls = []
    cond = threading.Condition()

    def callback(device_id, message):
        with cond:
            calls.append((device_id, message))
            cond.notify_all()

    async def wait_for(n_or_predicate):
        done = n_or_predicate if callable(n_or_predicate) else lambda c: len(c) >= n_or_predicate

        def wait():
            with cond:
                return cond.wait_for(lambda: done(calls), 60)
        assert await asyncio.to_thread(wait), calls
        return list(calls)

    sdk.set_msg_resp_callback(callback)
    yield calls, wait_for
    sdk.set_msg_resp_callback(None)
