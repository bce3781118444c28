"""A thread that holds the interpreter lock across a run of calls, each in a take nested in its own
(as a delivery thread runs a batch), meets the exit between two of them: the exit waits for the
running call and the next one's take is refused, however far its lock is held below it."""
RUNS = 3
# Generous: a child needs a fraction of a second; the machine is shared.
CHILD_LIMIT = 90

CHILD = """
import threading
import time

import vexa_bridge_probe as probe

running = threading.Event()


def first():
    running.set()
    # The exit begins meanwhile: this call runs until the exit hook has marked the interpreter
    # finalizing, which it does while it waits for this thread to let go of the lock.
    deadline = time.monotonic() + 60
    while not probe.finalizing() and time.monotonic() < deadline:
        time.sleep(0.005)
    print("first saw the interpreter finalizing" if probe.finalizing() else "first timed out", flush=True)


def second():
    print("second started", flush=True)


probe.calls_under_one_take(first, second)
assert running.wait(60), "the first call never ran"
"""


def test_exit_refuses_a_nested_take_of_the_lock_once_the_interpreter_finalizes(python_run):
    for run in range(RUNS):
        r = python_run(code=CHILD, timeout=CHILD_LIMIT)
        where = f"run {run + 1} of {RUNS}: stdout: {r.stdout[-500:]!r}\nstderr:\n{r.stderr[-2000:]}"
        assert r.returncode == 0, where
        assert r.stdout.splitlines() == ["first saw the interpreter finalizing"], where
