"""The interpreter's exit with work in flight: each child gets its work going (Bluetooth
notifications, hand calls, serial and TCP streams, kit requests, an upgrade, or all of them at
once), then calls sys.exit(0) a random 0 to 300 ms later while that work goes on. Every child must
exit with 0: none may end by a signal or hang.

Children run as many at a time as this process has processors (at most eight). Each one's delay
comes from a seed; a failure prints the base seed, and VEXA_EXIT_SEED=<seed> replays the same
delays."""
import collections
import concurrent.futures
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from support.ble_support import Bluez
from children.exit_child import ADDRESS, WORKLOADS
from support.kit_frames import dongle_app, load_pb2
from support.wait_support import WaitsToRun

# A child under AddressSanitizer loads an instrumented module of some hundred megabytes and runs
# busy streams: more of them than processors only take turns, each taking longer.
POOL = max(1, min(8, len(os.sched_getaffinity(0))))
# A sanitizer's finding in a child's error output (where no log_path sends it elsewhere). One made
# while the process exits need not change how it exits: the process may end before the report.
SANITIZER_FINDINGS = ("runtime error:", "AddressSanitizer")
# Generous: a child needs about a second (a few under AddressSanitizer), and a step of one (its
# start, its work flowing, its exit) no more; but the machine is shared.
CHILD_LIMIT = 90


def child_program(names):
    """The interpreter's arguments before the seed, the frames and the image: exit_child with
    the workloads `names`."""
    return ["-m", "children.exit_child", ",".join(names)]


def tails(out, err):
    """The ends of a child's output and error output, as a failure shows them. The records of
    requests asked again (a crowded child's hand answers late) are left out: they would crowd out
    the cause."""
    out, err = (t.decode(errors="replace") if isinstance(t, bytes) else (t or "") for t in (out, err))
    err = "\n".join(line for line in err.splitlines() if not re.search(r", retry \d+/\d+$", line))
    return f"stdout: {out[-500:]!r}\nstderr:\n{err[-2000:]}"


# What a child says as it gets on (see exit_child).
STEPS = ("loaded", "flowing")


class Progress:
    """When a child of a case last moved on: started, said a step (STEPS), ended, or waited for a
    processor (see WaitsToRun). A crowded machine slows every child alike, and while any of them
    moves on the others are not taken for hung; a child still running once none has moved on for
    CHILD_LIMIT seconds is. So a hung child is told once the others are done, however slow the
    machine."""

    def __init__(self):
        self._lock = threading.Lock()
        self._at = time.monotonic()

    def made(self):
        with self._lock:
            self._at = time.monotonic()

    def stalled(self):
        with self._lock:
            return time.monotonic() - self._at > CHILD_LIMIT


def run_child(program, seed, frames, image, progress):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, *program, str(seed), frames, image], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    progress.made()
    out, err = [], []

    def take(stream, lines):
        for line in stream:
            lines.append(line)
            if line.strip() in STEPS:
                progress.made()
    # Only the child's own steps: a child stuck in its exit may still have threads that log.
    readers = [threading.Thread(target=take, args=(child.stdout, out), daemon=True),
               threading.Thread(target=take, args=(child.stderr, err), daemon=True)]
    for reader in readers:
        reader.start()
    code = None
    waits = WaitsToRun(child.pid)
    while code is None:
        try:
            code = child.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            # A child that waited for a processor all the while has not stalled: the machine held it.
            if waits.since_last_look():
                progress.made()
            elif progress.stalled():
                child.kill()
                child.wait()
                break
    for reader in readers:
        # A process the child started may hold its output open a while after a kill; what it
        # printed by then is enough to tell the cause.
        reader.join(timeout=None if code is not None else 10)
    progress.made()
    out, err = "".join(out), "".join(err)
    if code == 0 and "flowing" not in out:
        return seed, "exit 0 before the work flowed", tails(out, err)
    return seed, code, tails(out, err)


def outcome_text(code):
    if isinstance(code, str):
        return code
    if code is None:
        return f"hung (no exit, and no child moved on for {CHILD_LIMIT} s)"
    if code < 0:
        return f"killed by signal {-code}"
    return f"exit {code}"


@pytest.fixture(scope="module")
def notifying_peripheral(system_bus):
    """One peripheral on a mock BlueZ of its own, notifying every 5 ms for the children to connect
    to; it is connected by the first and stays so."""
    bluez = Bluez(system_bus.address)
    bluez.add_adapter()
    chars = bluez.add_peripheral(ADDRESS)
    bluez.notify_every(chars["rx"], 5)
    yield
    bluez.stop()


@pytest.fixture(scope="module")
def frames():
    pb2 = load_pb2()[0]
    return b"".join(dongle_app(pb2, i) for i in range(1, 21)).hex()


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "image.bin"
    path.write_bytes(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(64 * 1024)))
    return str(path)


# (the work in flight, how many children). Bluetooth has the most: there, exit() destroyed library
# objects under the workers, and a share of the children fell to it.
CASES = [
    (("ble",), 96),
    (("hand",), 24),
    (("serial",), 24),
    (("tcp",), 24),
    (("kit",), 24),
    (("dfu",), 24),
    (tuple(WORKLOADS), 32),
]


def own_limit(runs):
    """The case's own bound, as if each child took CHILD_LIMIT alone, and a minute to spare: the
    run's limit per test (pytest.ini) would otherwise stop a case with hung children before it
    reports them and the seed that replays them."""
    return runs * CHILD_LIMIT + 60


@pytest.mark.parametrize("names, runs", [
    pytest.param(names, runs, marks=pytest.mark.timeout(own_limit(runs)), id=names[0] if len(names) == 1 else "all")
    for names, runs in CASES])
def test_exit_with_work_in_flight(request, frames, image, names, runs):
    if "ble" in names:
        request.getfixturevalue("notifying_peripheral")
    base = int(os.environ.get("VEXA_EXIT_SEED", random.randrange(1 << 32)))
    program = child_program(names)
    progress = Progress()
    with concurrent.futures.ThreadPoolExecutor(POOL) as pool:
        results = list(pool.map(lambda i: run_child(program, base + i, frames, image, progress), range(runs)))
    failed = [(seed, code, err) for seed, code, err in results if code != 0]
    details = "\n".join(f"--- seed {seed}: {outcome_text(code)}\n{err}" for seed, code, err in failed[:3])
    assert not failed, (f"{len(failed)} of {runs} children failed; VEXA_EXIT_SEED={base} replays the delays: "
                        f"{dict(collections.Counter(outcome_text(c) for _, c, _ in failed))}\n{details}")


# (scenario, its argument or None for a log file, what stdout must hold, runs). The daemon threads
# are ended by the interpreter from inside a call; the long callback outlasts what exit once waited
# for workers (5 s), the short one does not. Where the thread is ended inside a __del__ that the
# module's release of an object runs, or while the loop settles the module's futures, a single run
# catches a fault only now and then: those run several times. A stream's end that the peer makes
# while exit() destroys the static objects reaches no worker: the workers are gone by then (the
# child waits 3 s for the module to close its end, which only a running worker would do).
BOUNDARY_EXITS = [
    ("get_bytes", None, ["returning"], 1),
    ("slow_index", "-", ["returning"], 1),
    ("long_callback", "6.5", ["returning", "callback finished"], 1),
    ("long_callback", "0.3", ["returning", "callback finished"], 1),
    ("dropped_with_del", "sleep", ["returning"], 6),
    ("dropped_with_del", "bytecode", ["returning"], 6),
    ("settled_with_del", "-", ["returning"], 6),
    ("peer_ends_in_exit", "3000", ["returning"], 2),
]


@pytest.mark.parametrize("scenario, argument, printed, runs", BOUNDARY_EXITS,
                         ids=["daemon-logging", "daemon-python-call", "long-callback", "short-callback",
                              "release-runs-a-sleeping-del", "release-runs-a-bytecode-del",
                              "daemon-loop-settling-futures", "stream-ends-in-static-destruction"])
def test_exit_while_a_thread_is_inside_the_module(python_run, tmp_path, scenario, argument, printed, runs):
    argument = argument or str(tmp_path / "records.log")
    for run in range(runs):
        r = python_run(module="children.boundary_exit_child", args=[scenario, argument], timeout=CHILD_LIMIT)
        assert (r.returncode, r.stdout.split()) == (0, [w for line in printed for w in line.split()]), \
            f"run {run + 1} of {runs}:\n{r.stderr}"
        for text in ("FATAL", "terminate", *SANITIZER_FINDINGS):
            assert text not in r.stderr, f"run {run + 1} of {runs}:\n{r.stderr}"


def _setters():
    from support.reference_page import functions_and_classes
    return [f"{module}:{name}" for module, name, kind in functions_and_classes()
            if kind == "function" and name.startswith("set_") and name.endswith("_callback")]


SETTER_RUNS = 3


@pytest.mark.parametrize("setter", _setters())
def test_exit_while_a_daemon_thread_replaces_a_callback_whose_del_sleeps(python_run, setter):
    # The replaced callable's last reference goes inside the setter; the interpreter ends the
    # daemon thread from inside its __del__, and that unwind must meet no frame that stops it.
    for run in range(SETTER_RUNS):
        r = python_run(module="children.boundary_exit_child", args=["setter_with_del", setter], timeout=CHILD_LIMIT)
        assert (r.returncode, r.stdout.split()) == (0, ["returning"]), f"run {run + 1} of {SETTER_RUNS}:\n{r.stderr}"
        for text in ("terminate", "Fatal Python error", "FATAL", *SANITIZER_FINDINGS):
            assert text not in r.stderr, f"run {run + 1} of {SETTER_RUNS}:\n{r.stderr}"


# (kind, runs): a message callable with 20 messages waiting behind it, and an upgrade's progress
# callable with reports waiting. Each call takes BACKLOG_CALL seconds; a backlog started after the
# exit began would hold the exit for several seconds.
BACKLOG_CALL = 0.5
BACKLOGS = [("serial", 3), ("dfu", 2)]


@pytest.mark.parametrize("kind, runs", BACKLOGS, ids=[k for k, _ in BACKLOGS])
def test_exit_waits_for_the_running_callable_and_starts_no_other(python_run, kind, runs):
    for run in range(runs):
        r = python_run(module="children.backlog_exit_child", args=[kind, str(BACKLOG_CALL)], timeout=CHILD_LIMIT)
        lines = r.stdout.splitlines()
        assert r.returncode == 0 and lines and lines[-1].startswith("exit hook took "), \
            f"run {run + 1} of {runs}: {tails(r.stdout, r.stderr)}"
        assert "started before" in lines, f"run {run + 1} of {runs}: {tails(r.stdout, r.stderr)}"
        # One may start between the program's own exit hook and the SDK's; none once it has run.
        started_after = lines.count("started after")
        took = float(lines[-1].split()[-1])
        assert started_after <= 1, f"run {run + 1} of {runs}: {started_after} started after the exit began"
        assert took < 2 * BACKLOG_CALL + 3, f"run {run + 1} of {runs}: the exit hook took {took} s"


# A handler that takes HANDLER_SECONDS a record while a daemon thread's loop makes calls that log:
# the records it has not taken when the exit begins have a bound of their own, and the threads in
# its handler are no more than the one it holds and one behind it. The exit, from main's return to
# the process's end, takes that bound and those two records, with room for a loaded machine; the
# records left are told in one line. (A thread left in the handler each second the line was held,
# each running the handler in turn at exit, made this exit take some 25 s.)
HANDLER_SECONDS = 3
SLOW_RUN_SECONDS = 8
RECORDS_BOUND = 2
EXIT_ROOM = 4
DROPPED_LINE = re.compile(r"^vexa_device_sdk: (\d+) log records dropped at exit: logging had not taken them in time$")


def test_a_slow_handler_holds_the_exit_for_a_bounded_time(python_run):
    r = python_run(module="children.slow_handler_exit_child", args=[str(HANDLER_SECONDS), str(SLOW_RUN_SECONDS)],
                   timeout=CHILD_LIMIT)
    ended = time.monotonic()
    assert r.returncode == 0, tails(r.stdout, r.stderr)
    returned = float(r.stdout.split()[-1])
    took = ended - returned
    assert took < RECORDS_BOUND + 2 * HANDLER_SECONDS + EXIT_ROOM, f"the exit took {took:.1f} s"
    told = [m for m in map(DROPPED_LINE.match, r.stderr.splitlines()) if m]
    assert len(told) == 1 and int(told[0].group(1)) > 0, tails(r.stdout, r.stderr)
    for text in ("Fatal Python error", "terminate", *SANITIZER_FINDINGS):
        assert text not in r.stderr, tails(r.stdout, r.stderr)


# User code that never returns, at exit: a handler that holds a record, a callable. The exit waits
# for it as for a running thread, and one Ctrl-C ends the wait: the process ends soon after, as a
# program that Ctrl-C ended does. A SIGINT that comes while the program's own exit hook (the one that
# prints "exiting") still runs ends that hook only, as Python tells on standard error; only then is
# it sent again.
INTERRUPT_BOUND = 20
INTERRUPTED_OWN_HOOK = "Exception ignored in atexit callback: <built-in function print>"


@pytest.mark.parametrize("kind", ["handler", "callable"])
def test_ctrl_c_ends_an_exit_that_waits_for_user_code(kind):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, "-m", "children.stuck_exit_child", kind], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    out, err = [], []
    exiting = threading.Event()

    def take(stream, lines):
        for line in stream:
            lines.append(line)
            if line.strip() == "exiting":
                exiting.set()
    readers = [threading.Thread(target=take, args=(child.stdout, out), daemon=True),
               threading.Thread(target=take, args=(child.stderr, err), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        assert exiting.wait(CHILD_LIMIT), tails("".join(out), "".join(err))
        sent, code = 0, None
        while code is None and sent < 3:
            child.send_signal(signal.SIGINT)
            sent += 1
            try:
                code = child.wait(timeout=INTERRUPT_BOUND)
            except subprocess.TimeoutExpired:
                if sum(line.startswith(INTERRUPTED_OWN_HOOK) for line in err) < sent:
                    break  # the SDK's wait had the SIGINT, and went on waiting
        for reader in readers:
            reader.join(timeout=10)
        what = "still running" if code is None else outcome_text(code)
        assert code == -signal.SIGINT, f"{sent} SIGINT: {what}\n{tails(''.join(out), ''.join(err))}"
        assert sent == 1 + sum(line.startswith(INTERRUPTED_OWN_HOOK) for line in err)
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
