"""A thread that holds the interpreter lock across a run of calls, each in a take nested in its own
(as a delivery thread runs a batch), meets the interpreter's finalization between two of them: the
next call's take is refused, however far its lock is held below it. The exit marks finalization
only once the threads it waits for are out of their takes, so the first call marks it itself, as
the exit hook would, while its thread holds the lock."""
RUNS = 3
# Generous: a child needs a fraction of a second; the machine is shared.
CHILD_LIMIT = 90

CHILD = """
import threading

import vexa_bridge_probe as probe

ran = threading.Event()


def first():
    probe.mark_finalizing()
    print("first marked the interpreter finalizing" if probe.finalizing() else "first could not mark it", flush=True)
    ran.set()


def second():
    print("second started", flush=True)


probe.calls_under_one_take(first, second)
assert ran.wait(60), "the first call never ran"
# The exit waits for the thread to let go of its take: the second call's take is made before then.
"""


def test_a_nested_take_of_the_lock_is_refused_once_the_interpreter_finalizes(python_run):
    for run in range(RUNS):
        r = python_run(code=CHILD, timeout=CHILD_LIMIT)
        where = f"run {run + 1} of {RUNS}: stdout: {r.stdout[-500:]!r}\nstderr:\n{r.stderr[-2000:]}"
        assert r.returncode == 0, where
        assert r.stdout.splitlines() == ["first marked the interpreter finalizing"], where
