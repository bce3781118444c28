"""User code that waits, for the SDK or for anything, holds up its own line and nothing of the SDK's
own work: every callback setter of the reference page and a logging handler, each busy on its first
call per source (three peripherals, three parsers, the listener, the workers' records), so that more
lines are busy at once than there are workers, at one worker and at two.

One child per (mode, workers) serves every row of that pair; each is bounded, and a child that
hangs fails its rows. At the edges, with the tests' hooks: every thread that callables may have
held while the program's own call returns with its records, and thread starts refused for a
moment."""
import json
import subprocess

import pytest

from support.reference_page import functions_and_classes

CHILD_LIMIT = 150
HANDLER = "logging handler"
# Setters whose callable nothing calls (the reference page says so): stored, never called.
NEVER_CALLED = {"set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback"}
# Sources per setter that each call their callable once: a peripheral's state and a parser's
# messages come from each of three.
PER_SOURCE = {"set_connection_state_callback": 3, "set_msg_resp_callback": 3}


def setters():
    return [name for module, name, kind in functions_and_classes()
            if kind == "function" and name.startswith("set_") and name.endswith("_callback")]


# How many calls each callable gets: the child waits for them all (or its own bound) before it tells.
EXPECTED = {name: PER_SOURCE.get(name, 1) for name in setters() + [HANDLER] if name not in NEVER_CALLED}


_children = {}


@pytest.fixture
def child(system_bus, python_run):
    """The output of the child for (mode, workers), run once for all its rows."""
    def run(mode, workers):
        if (mode, workers) not in _children:
            try:
                r = python_run(module="children.waiting_callables_child", args=[mode, json.dumps(EXPECTED)],
                               env={"VEXA_WORKER_THREADS": str(workers)}, timeout=CHILD_LIMIT)
                lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
                _children[mode, workers] = (json.loads(lines[-1]) if r.returncode == 0 and lines
                                            else f"exit {r.returncode}:\n{r.stderr[-3000:]}")
            except subprocess.TimeoutExpired as e:
                _children[mode, workers] = f"hung (no exit within {CHILD_LIMIT} s):\n{(e.stderr or b'')[-3000:]}"
        out = _children[mode, workers]
        assert isinstance(out, dict), out
        return out
    return run


ROWS = [(name, mode, workers) for name in setters() + [HANDLER] for mode in ("wait", "block") for workers in (1, 2)]


@pytest.mark.parametrize("name, mode, workers", ROWS, ids=[f"{n}-{m}-{w}w" for n, m, w in ROWS])
def test_user_code_that_waits_holds_up_nothing_of_the_sdk(child, name, mode, workers):
    out = child(mode, workers)
    got = out["outcomes"].get(name, [])
    if name in NEVER_CALLED:
        assert got == []
        return
    expected = "ended" if mode == "wait" else "blocked"
    assert got == [expected] * PER_SOURCE.get(name, 1), out
    if mode == "block":
        # More callables blocked at once than there are workers, and the program's own call, which
        # needs a worker, ended while they all still blocked.
        assert out["peak"] > workers, out
        assert out["own_call"] == "ended while they blocked", out


def edge(python_run, scenario, **env):
    r = python_run(module="children.delivery_edges_child", args=[scenario], env=env, timeout=CHILD_LIMIT)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_at_the_limit_of_threads_a_call_returns_with_its_records_while_callables_hold_them(python_run):
    out = edge(python_run, "at_the_limit", VEXA_TEST_DELIVERY_THREADS_MAX="4")
    # Every callable held its thread for the whole call, which needed none of them.
    assert (out["outcome"], out["logged"], out["held_meanwhile"]) == ("failed", True, 4), out
    assert out["took"] < 10, out
    # The parser past the limit waited for a thread, and was delivered once one freed up.
    assert out["calls"] == 5, out
    assert "Delivery threads at their limit of 4: callbacks of further sources wait for one to free up" \
        in out["warnings"], out


def test_a_thread_that_could_not_start_is_started_again(python_run):
    out = edge(python_run, "starts_refused", VEXA_TEST_DELIVERY_THREAD_START_FAILURES="2")
    assert (out["outcome"], out["logged"], out["called"]) == ("failed", True, True), out
    assert "A delivery thread failed to start (thread creation refused for a test: Resource temporarily " \
        "unavailable): its deliveries wait, and the start is tried again" in out["warnings"], out
    assert not any("at their limit" in w for w in out["warnings"]), out
