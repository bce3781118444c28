"""The interpreter's exit while an upgrade's progress callable runs with more reports waiting right
behind it in the same take of the interpreter lock: exit waits for the running call and starts no
other, progress reports as well as state reports."""
RUNS = 3
# Generous: a child needs about a second; the machine is shared.
CHILD_LIMIT = 90


def test_exit_starts_no_progress_call_waiting_behind_the_running_one(python_run):
    for run in range(RUNS):
        r = python_run(module="children.dfu_exit_reports_child", timeout=CHILD_LIMIT)
        lines = r.stdout.splitlines()
        calls = [line for line in lines if line.startswith("call ")]
        where = f"run {run + 1} of {RUNS}: stdout: {r.stdout[-500:]!r}\nstderr:\n{r.stderr[-2000:]}"
        assert r.returncode == 0, where
        # The moment the test is for was met: a second call ran when the exit began, and the
        # first one had waited until every report had been made, so more were waiting behind it.
        assert calls[:2] == ["call 1 before", "call 2 before"] and "second call saw the exit" in lines, where
        assert calls == ["call 1 before", "call 2 before"], where
