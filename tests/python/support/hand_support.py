"""Shared helpers of the hand-client tests: the simulated hand, firmware selection, traffic."""
import asyncio
import contextlib
import json
import logging
import re
import threading
import time

import pytest

from sim_hand import SimHand, text_registers  # noqa: F401
from vexa_device_sdk import orvik
from support.wait_support import STALL, WAIT, while_progressing

READ_HOLDING, READ_INPUT, WRITE_SINGLE, WRITE_MULTIPLE = 3, 4, 6, 16
FW = orvik.OrvikFirmwareType
MODBUS_TYPES = [FW.V1Standard, FW.V1Touch, FW.V2Standard]
ALL_FW = MODBUS_TYPES + [FW.RS485Protobuf]
NOT_MODBUS = "assertion failed: Self::is_modbus()"
NOT_V2 = "assertion failed: Self::is_modbus_v2()"
FINGERS = [orvik.FingerId.Thumb, orvik.FingerId.ThumbAux, orvik.FingerId.Index, orvik.FingerId.Middle,
           orvik.FingerId.Ring, orvik.FingerId.Pinky]


@contextlib.contextmanager
def firmware(fw_type):
    """Selects `fw_type` for the process; the default (V1Touch) comes back afterwards."""
    orvik.init_config(fw_type)
    try:
        yield
    finally:
        orvik.init_config(FW.V1Touch)


def generation_of(fw_type):
    return "v2" if fw_type == FW.V2Standard else "v1"


def client_of(hand):
    """A client of the simulated `hand` at 115200 baud, slave 1."""
    return orvik.PyModbusClient(hand.port, 115200, 1)


# Fixtures of the tests that run over every firmware type; a test module imports both.
@pytest.fixture(params=ALL_FW, ids=repr)
def fw(request):
    return request.param


@pytest.fixture
def setup(fw):
    """(hand, client): a simulated hand of `fw`'s generation with `fw` selected."""
    with hand_and_client(fw) as pair:
        yield pair


@contextlib.contextmanager
def hand_and_client(fw_type):
    """A simulated hand of `fw_type`'s generation with `fw_type` selected, and a client of it."""
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        yield hand, client_of(hand)


def is_breakdown(exc):
    """True for the breakdown that an awaited call raises."""
    return type(exc).__name__ == "AsyncBreakdown" and isinstance(exc, Exception)


async def check_a_hand_that_never_answers(fw_type, method, args, prefix, request_text):
    """`method` on a hand that never answers fails with `prefix + request_text` and the retry
    count, after three requests."""
    with hand_and_client(fw_type) as (hand, client):
        hand.fault("silent", count=None)
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)(1, *args)
        assert str(e.value) == prefix + request_text + " failed after 3 attempts"
        assert len(hand.wait_for_requests(3)) == 3  # the hand may take up the last one late


def check_raised_at_the_call(hand, client, method, args, error, text):
    """`client.method(*args)` raises `error`, its text starting with `text` where one is given,
    before any awaitable exists; nothing reaches the hand."""
    with pytest.raises(error) as e:
        getattr(client, method)(*args)
    if text:
        assert str(e.value).startswith(text)
    assert hand.requests == []


# ---- requests asked again after a late answer ------------------------------------------------------
# The simulated hand is a thread of the test's interpreter: on a loaded machine it may answer a
# request after the client's attempt limit, and the client, having logged a time-out, asks again.
# Tests that are not about time-outs look at the requests through `served`, which counts such a
# repeat once, but only where the hand alone can have made a client that settles ask again
# (`SimHand.timed_out_alone`): a repeat of a request answered in time always counts, as does a
# repeat after a fault, and a repeat that met the earlier answer on the line.

class TimeoutRetries(logging.Handler):
    """The requests that clients asked again after a time-out, with when they logged it."""

    PATTERN = re.compile(r"(.+) timeout, retry \d+/\d+")

    def __init__(self):
        super().__init__(logging.WARNING)
        self.guard = threading.Condition()
        self.items = []  # (time.monotonic() of the record, the request's text)

    def emit(self, record):
        match = self.PATTERN.fullmatch(record.getMessage())
        if match:
            with self.guard:
                self.items.append((time.monotonic(), match.group(1)))
                self.guard.notify_all()

    def since(self, moment):
        with self.guard:
            return [item for item in self.items if item[0] >= moment]

    def of(self, text, moment, more_than, timeout=STALL):
        """The records of `text` logged since `moment`, once there are more than `more_than` of
        them or `timeout` has passed: the client logs a time-out before it asks again, but its
        records reach Python on a thread of their own, which a loaded machine may hold up. Not
        the longest wait: a hand whose reader was held may judge itself late on a request that
        the client had answered in time, and the same request asked next by a new call then has
        no record to wait for."""
        def found():
            return [item for item in self.items if item[0] >= moment and item[1] == text]
        with self.guard:
            self.guard.wait_for(lambda: len(found()) > more_than, timeout)
            return found()


TIMEOUT_RETRIES = TimeoutRetries()
logging.getLogger("vexa_device_sdk.modbus.modbus_ctx").addHandler(TIMEOUT_RETRIES)


async def past_a_late_hand(hand, call, attempts=3):
    """Awaits `call()`, a call whose requests are sent once, and calls it again (`attempts` times
    in all) when it failed only because the hand, a thread of the test's interpreter that a loaded
    machine may hold up, answered its last request later than the client's read time-out by the
    hand's own clock. A failure the hand did not cause is raised at once. The hand's requests
    must not have been cleared: they account for every byte it heard."""
    return (await last_try_past_a_late_hand(hand, call, attempts))[0]


async def last_try_past_a_late_hand(hand, call, attempts=3):
    """What `past_a_late_hand` returns, and the index in `hand.requests` of the first request of
    the call that returned it (`traffic(hand, since=...)` shows that call alone)."""
    for attempt in range(attempts):
        await last_request_served(hand)
        first = len(hand.requests)
        try:
            return await call(), first
        except RuntimeError as e:
            if attempt == attempts - 1 or not await late_alone(hand, e):
                raise


async def last_request_served(hand):
    """The hand's last request, once the hand has taken up every byte written to it and answered
    it, withheld its answer or met a fault; None when it saw none. The hand may be held up as long
    as the machine holds its thread."""
    deadline = time.monotonic() + WAIT
    while True:
        with hand._lock:
            last = hand.requests[-1] if hand.requests else None
        if hand.drained() and (last is None or last.fault is not None or last.answered_after is not None):
            return last
        if time.monotonic() > deadline:
            raise AssertionError("the hand never served the last request written to it")
        await asyncio.sleep(0.01)


async def late_alone(hand, error):
    """Whether `error`, the failure of a call whose requests are sent once, came only because the
    hand answered the request it names later than the client's read time-out by the hand's own
    clock, with no fault asked for (see SimHand.answered_past_read_timeout). The request judged is
    the latest the hand saw of those the error names: a call made beside it (another of the
    client's calls, waiting its turn) may have asked the hand since."""
    text = str(error)
    if not text.endswith(" timeout, sent once"):
        return False
    await last_request_served(hand)
    with hand._lock:
        seen = list(hand.requests)
    failed = next((r for r in reversed(seen) if text.endswith(f": {request_text(r)} timeout, sent once")), None)
    return failed is not None and hand.answered_past_read_timeout(failed)


async def failed_by_a_held_hand(hand, error):
    """Whether `error`, a hand call's failure, came only because a loaded machine held the
    simulated hand past the client's limits, by the hand's own clock: every attempt of the last
    request answered past its limit, or a request sent once answered past the read time-out."""
    last = await last_request_served(hand)
    if await late_alone(hand, error):
        return True
    return last is not None and str(error).endswith("failed after 3 attempts") and hand.timed_out_alone(last)


async def past_a_held_hand(hand, call, attempts=5):
    """Awaits `call()`, any call of the hand's client, and calls it again (`attempts` times in all)
    when it failed only because a loaded machine held the hand past the client's limits (see
    `failed_by_a_held_hand`). Any other failure is raised at once."""
    for attempt in range(attempts):
        try:
            return await call()
        except RuntimeError as e:
            if attempt == attempts - 1 or not await failed_by_a_held_hand(hand, e):
                raise


async def failure_past_a_late_hand(hand, arm, call, attempts=5):
    """The RuntimeError that `call()`, a call whose requests are sent once, fails with once `arm()`
    has given the hand the fault the call is to fail by, and the index in `hand.requests` of that
    call's first request. Where the call failed only because the hand, held up by a loaded
    machine, answered a request later than the client's read time-out (see `late_alone`), the
    hand's faults are cleared, and it is armed and the call made again. A call that does not fail
    fails the test."""
    for attempt in range(attempts):
        await last_request_served(hand)
        first = len(hand.requests)
        hand.clear_faults()
        arm()
        try:
            await call()
        except RuntimeError as e:
            if attempt < attempts - 1 and await late_alone(hand, e):
                continue
            return e, first
        raise AssertionError("the call did not fail")


def request_text(r):
    """A request as the client's records name it."""
    if r.function in (READ_HOLDING, READ_INPUT):
        kind = "read_holding_registers" if r.function == READ_HOLDING else "read_input_registers"
        return f"{kind}(address: {r.address}, count: {r.count})"
    if r.function == WRITE_SINGLE:
        return f"write_single_register(address: {r.address}, value: {r.values[0]})"
    return f"write_multiple_registers(address: {r.address}, data: [{', '.join(map(str, r.values))}])"


def served(hand, since=0, **match):
    """The requests the hand saw whose fields equal the given ones, oldest first, a request asked
    again after a time-out counted once where the hand alone can have caused the time-out.

    A repeat is the same request right after another. It goes only where the request before it met
    no fault and the hand answered it late, past the client's attempt limit counted from the hand's
    last look at the line before the request came, without the answer meeting the repeat: sent
    before the repeat was on the line, or withheld as later than a client that settles waits. An
    answer that went out to meet the repeat is what a client that did not settle, or sent twice,
    reads for the repeat's own: such a repeat counts. So does a repeat that no time-out record of
    the client's owns: each repeat that goes takes one record of its request, the oldest not yet
    taken. The records' stamps are not compared with the hand's clock: a record is stamped when
    the interpreter lets its handler run, which a loaded machine may hold up past the repeat, and
    one still on its way is waited for."""
    with hand._lock:
        seen = list(hand.requests)
    taken = {}  # a request's text -> how many of its time-out records repeats have taken
    out = []
    for previous, r in zip([None] + seen, seen):
        if previous is not None and request_text(previous) == request_text(r) and previous.slave == r.slave:
            text = request_text(r)
            if hand.timed_out_alone(previous):
                owned = taken.get(text, 0)
                if len(TIMEOUT_RETRIES.of(text, hand._started, owned)) > owned:
                    taken[text] = owned + 1
                    continue
        out.append(r)
    later = {id(r) for r in seen[since:]}
    return [r for r in out if id(r) in later and all(getattr(r, k) == v for k, v in match.items())]


def repeats(hand, **match):
    """Each repeat among the requests the hand saw whose fields equal the given ones, as the hand
    and the client's records saw it, for a failure's message: when the request before it may have
    come and when the hand answered it by its own clock, how late that was against the client's
    attempt limit, whether the hand alone can have made the client ask again, when the repeat came,
    and when the client's time-out records of the request reached Python (in seconds since the
    hand started)."""
    with hand._lock:
        seen = list(hand.requests)
    records = [round(at - hand._started, 3) for at, _ in TIMEOUT_RETRIES.since(hand._started)]
    told = []
    for previous, r in zip(seen, seen[1:]):
        if request_text(previous) != request_text(r) or not all(getattr(r, k) == v for k, v in match.items()):
            continue
        if previous.answered_after is None:
            answer = "unanswered"
        else:
            answered = previous.arrived + previous.answered_after
            answer = (f"answered {answered:.3f}, {answered - previous.arrived_from:.3f} s after it"
                      f" (limit {hand.attempt_limit(previous):.3f})")
        told.append(f"{previous.arrived_from:.3f}: {answer}, fault {previous.fault},"
                    f" alone {hand.timed_out_alone(previous)}; repeat {r.arrived:.3f}")
    texts = {request_text(r) for r in seen if all(getattr(r, k) == v for k, v in match.items())}
    timed_out = [round(at - hand._started, 3) for at, text in TIMEOUT_RETRIES.since(hand._started) if text in texts]
    return "repeats: " + "; ".join(told) + f"; time-out records at {timed_out} of {len(records)}"


def traffic(hand, since=0):
    """(function, address, count, values) of every request the hand saw, oldest first, from its
    `since`th on, a repeat after a time-out counted once (see `served`)."""
    return [(r.function, r.address, r.count, r.values) for r in served(hand, since)]


def run_logged(python_run, scenario, generation="v1"):
    """Runs `scenario` of hand_log_child on a hand of `generation`: its records as (logger, level,
    message), and the lines it printed (the records' own line last)."""
    r = python_run(module="children.hand_log_child", args=[scenario, generation])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    return [tuple(x) for x in json.loads(lines[-1])], lines


def api_records(python_run, scenario, generation="v1"):
    """(level, message) of the orvik API records that `scenario` logs (see run_logged), without the
    initialisation record."""
    records, _ = run_logged(python_run, scenario, generation)
    return [(level, msg) for name, level, msg in records
            if name == "vexa_device_sdk.orvik.api" and not msg.startswith("OrvikSDK initialized")]


async def behind_a_cancelled_call(hands, awaitable):
    """Awaits `awaitable`, calls of clients of `hands` (a hand or a list of them) made once one of
    their calls was cancelled, failing as soon as no hand has taken a request for a while: the
    calls wait for their client's lock, and a cancelled holder that kept it would hold them for
    ever."""
    hands = hands if isinstance(hands, list) else [hands]
    return await while_progressing(
        awaitable, lambda: sum(len(hand.requests) for hand in hands),
        "no request reached the hand while calls made after a cancelled one waited: the client's "
        "lock was never passed on, kept by the cancelled call")
