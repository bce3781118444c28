"""A late reply is never taken for the answer to another request. Modbus RTU replies carry no
transaction id, so the two reads used here have the same shape (ten input registers) and differ
only in their blocks: the firmware version (3000) and the serial number (3010). The simulated hand
serves one request at a time and answers some late; every call must return its own text or fail.
"""
import asyncio
import contextlib
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from support.hand_support import (FW, READ_INPUT, TIMEOUT_RETRIES, SimHand, behind_a_cancelled_call, client_of, firmware,
                                  generation_of, traffic)
from support.wait_support import WAIT, until, wait_until
from sim_hand import ATTEMPT_LIMIT

SN = "VXH-SIM-LATE-7"
READS = {
    "fw": ("get_device_fw_version",
           "Error getting device fw version: read_input_registers(address: 3000, count: 10) failed after 3 attempts"),
    "sn": ("get_device_sn",
           "Error getting device sn: read_input_registers(address: 3010, count: 10) failed after 3 attempts"),
}


@pytest.fixture
def hand():
    with SimHand(generation="v1", serial_number=SN) as h:
        yield h


def own_text(hand, which):
    return hand.firmware if which == "fw" else SN


def start(client, which):
    return asyncio.ensure_future(getattr(client, READS[which][0])(1))


async def settled(hand, which, task):
    """How `task` (a read of `which`) ended: "text", "failed" or "cancelled". Fails the test when
    it returned another block's text or failed with another error."""
    try:
        text = await task
    except asyncio.CancelledError:
        return "cancelled"
    except RuntimeError as e:
        assert str(e) == READS[which][1]
        return "failed"
    assert text == own_text(hand, which), f"{which} read returned {text!r}"
    return "text"


async def read(hand, client, which):
    return await settled(hand, which, start(client, which))


def taken_up(hand, n):
    return lambda: len(hand.requests) > n


def answering(hand, n):
    return lambda: len(hand.requests) > n and hand.requests[n].answered


# Where the firmware read is cancelled, its reply due 30 ms after the hand took it up (inside the
# attempt's limit, so only the cancellation abandons it).
CANCEL_POINTS = ["wait_for 5 ms", "wait_for 20 ms", "once taken up", "once answering"]
LATE = 0.03


@pytest.mark.parametrize("point", CANCEL_POINTS)
async def test_cancelled_while_its_reply_is_in_flight(hand, point):
    client = client_of(hand)
    hand.fault("late", count=None, address=3000, delay=LATE)
    for _ in range(3):
        seen = len(hand.requests)
        began = time.monotonic()
        task = start(client, "fw")
        if point.startswith("wait_for"):
            limit = float(point.split()[1]) / 1000
            # A loop held up past the reply runs the read's settling before the timer that was due
            # first (asyncio runs what its descriptors brought before the timers): the read has
            # then ended, with its own text, and there is nothing to cancel. The reply came late,
            # so the loop was held at least that long.
            done, _ = await asyncio.wait([task], timeout=limit)
            if done:
                assert time.monotonic() - began >= LATE, "the read ended before its reply was due"
                assert await settled(hand, "fw", task) == "text"
        elif point == "once taken up":
            await until(taken_up(hand, seen))
        else:
            # The reply goes out late: the read has waited that long for it when it is cancelled.
            await until(answering(hand, seen))
            assert time.monotonic() - began >= LATE, "the reply went out before it was due"
        task.cancel()
        ended = await settled(hand, "fw", task)
        if point == "once taken up" and ended == "text":
            # The reply came late after the hand took the read up: a loop held up past it.
            assert time.monotonic() - (hand._started + hand.requests[seen].time) >= LATE, \
                "the read had its reply before it was due"
        # At once, the same shape from another block.
        assert await behind_a_cancelled_call(hand, read(hand, client, "sn")) == "text"


async def test_a_thousand_cancellations(hand):
    """1,000 reads cancelled at random points while their late reply is on its way, each followed
    at once by a read of the other block; spread over 25 hands, since each unsettled bus must
    fall silent before its next request."""
    rng = random.Random(13)

    async def one_hand(h):
        client = client_of(h)
        h.fault("late", count=None, address=3000, delay=0.02)
        ended = []
        for _ in range(40):
            task = start(client, "fw")
            await asyncio.sleep(rng.uniform(0, 0.03))  # a random cancellation point, not a wait
            task.cancel()
            ended.append(await settled(h, "fw", task))
            ended.append(await read(h, client, "sn"))
        return ended

    with contextlib.ExitStack() as stack:
        hands = [hand] + [stack.enter_context(SimHand(generation="v1", serial_number=SN)) for _ in range(24)]
        per_hand = await behind_a_cancelled_call(hands, asyncio.gather(*(one_hand(h) for h in hands)))
        ended = [e for one in per_hand for e in one]
    assert len(ended) == 2000
    assert ended.count("cancelled") > 0


@pytest.mark.parametrize("late_ms", [60, 80, 120])
async def test_a_hand_later_than_the_attempt_limit(hand, late_ms):
    """The firmware block is always answered late, the serial number at once; reads of both are
    queued in turn on one client."""
    client = client_of(hand)
    hand.fault("late", count=None, address=3000, delay=late_ms / 1000)
    # Each read checks its own outcome.
    await asyncio.gather(*(read(hand, client, which) for which in ["fw", "sn", "fw", "sn"]))


async def test_concurrent_callers_some_cancelled(hand):
    client = client_of(hand)
    hand.fault("late", count=None, address=3000, delay=0.03)
    rng = random.Random(7)

    async def caller(which):
        task = start(client, which)
        limit = rng.choice([None, 0.01, 0.05, 0.2])
        if limit is not None:
            try:
                await asyncio.wait_for(asyncio.shield(task), limit)
            except asyncio.TimeoutError:
                task.cancel()
        return await settled(hand, which, task)

    ended = await behind_a_cancelled_call(hand, asyncio.gather(*(caller(rng.choice(["fw", "sn"])) for _ in range(40))))
    assert "cancelled" in ended and "text" in ended


async def test_recovers_once_the_hand_answers_in_time(hand):
    client = client_of(hand)
    hand.fault("late", count=None, delay=0.12)
    await read(hand, client, "fw")
    await read(hand, client, "sn")
    hand.clear_faults()
    assert await read(hand, client, "fw") == "text"
    assert await read(hand, client, "sn") == "text"


async def test_a_request_asked_again_after_a_late_answer_counts_once(hand):
    """What the tests of other things look at (`traffic`): a hand held up, as a loaded machine
    holds the simulated one, answers after the client has asked again, and the repeat counts
    once."""
    client = client_of(hand)
    with hand._lock:  # the hand cannot take a request up meanwhile
        task = start(client, "sn")
        await until(lambda: TIMEOUT_RETRIES.since(hand._started), "the client's time-out")
    # Its own text, or on a machine too loaded for any answer in time, the failure after three.
    assert await settled(hand, "sn", task) in ("text", "failed")
    await until(lambda: len(hand.requests) >= 2, "the repeat")
    assert traffic(hand) == [(READ_INPUT, 3010, 10, [])]


# The motors' block, positions (2000) and currents (2012): two reads of the same shape.
POSITIONS, CURRENTS = [80, 336, 65535, 0, 1, 2], [0xFFFF, 5, 0xFFFB, 0, 0, 0]


@pytest.mark.parametrize("gap_ms", [3, 30])
@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V2Standard], ids=repr)
async def test_the_second_answer_of_a_request_asked_twice(fw_type, gap_ms):
    """The hand keeps its answer to the positions read until the client, timed out, asks again,
    then answers both `gap_ms` apart. The first answer ends the positions read; the second must
    not pass for the answer to the currents read that follows it."""
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        for i, (p, c) in enumerate(zip(POSITIONS, CURRENTS)):
            hand.inputs[2000 + i], hand.inputs[2012 + i] = p, c
        client = client_of(hand)
        for _ in range(3):
            seen = len(hand.requests)
            hand.fault("held", address=2000, delay=gap_ms / 1000)
            assert await client.get_finger_positions(1) == POSITIONS
            assert await client.get_finger_currents(1) == [-1, 5, -5, 0, 0, 0]
            # The held answer went out once the positions read was asked again (a loaded machine
            # may add attempts of its own, never take these away).
            held, repeat = hand.requests[seen:seen + 2]
            assert (held.fault, held.answered, repeat.address) == ("held", True, 2000)


LATE_TWICE = 0.21


async def test_a_hand_as_late_on_the_repeat():
    """The positions read is answered 210 ms late twice: the first answer ends the read during its
    second attempt, and the second answer comes as late again after it, later than a guard time.
    The currents read that follows must not take it for its own."""
    with SimHand(generation="v1") as hand:
        for i, (p, c) in enumerate(zip(POSITIONS, CURRENTS)):
            hand.inputs[2000 + i], hand.inputs[2012 + i] = p, c
        client = client_of(hand)
        hand.fault("late", count=2, address=2000, delay=LATE_TWICE)
        try:
            answered = await client.get_finger_positions(1) == POSITIONS
        except RuntimeError as e:
            # A machine too loaded for the second attempt to go out before the first answer came:
            # that answer is dropped while the bus settles, and so may every later one be.
            assert str(e) == ("Error getting finger positions: "
                              "read_input_registers(address: 2000, count: 6) failed after 3 attempts")
            answered = False
        assert await client.get_finger_currents(1) == [-1, 5, -5, 0, 0, 0]
        if answered:
            # The hand answers the repeat as late, after the client has taken the first answer and
            # a guard time has passed: a currents read written then times out before the answer
            # comes, drops it while it settles and asks again, and would return its own registers
            # all the same. What shows the wait is when the currents read came, by the hand's
            # clock: a lateness after the first answer at least (a guard time more, by the client's
            # own waits; a load only makes it later).
            first = hand.requests[0]
            currents = next(r for r in hand.requests if r.address == 2012)
            assert first.answered and currents.arrived - (first.arrived + first.answered_after) >= LATE_TWICE


def stop_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


# When the test stops the client's process after the currents read began its settling: at once,
# while the repeat's answer is still due, or once the hand has sent that answer.
STOP_POINTS = ["at once", "once the repeat is answered"]


@pytest.mark.parametrize("stop_for", [0.5, 1.5])  # 1.5 s: past the settling's own bound, three of its waits
@pytest.mark.parametrize("point", STOP_POINTS)
def test_a_process_stopped_while_it_hears_out_a_late_repeat(point, stop_for):
    """As test_a_hand_as_late_on_the_repeat: the currents read that follows the positions read
    hears the line out for the answer to the repeat, which comes LATE_TWICE after the first. The
    client's process is stopped meanwhile (SIGSTOP, SIGCONT `stop_for` later), as on a loaded
    machine: none of the stop is charged to the settling, so the currents read needs no second
    attempt, and the answer to the repeat, if it came during the stop, is not taken for its own."""
    landed = 0
    for _ in range(5):
        with SimHand(generation="v1") as hand:
            for i, (p, c) in enumerate(zip(POSITIONS, CURRENTS)):
                hand.inputs[2000 + i], hand.inputs[2012 + i] = p, c
            hand.fault("late", count=2, address=2000, delay=LATE_TWICE)
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
            # Stopped at once, the child stops itself: a stop sent from here would come only once
            # this process had been woken for the child's line, which a loaded machine may delay
            # past the whole settling.
            at_once = point == "at once"
            child = subprocess.Popen([sys.executable, "-m", "children.stopped_settle_child", hand.port]
                                     + (["stop"] if at_once else []), stdout=subprocess.PIPE, text=True, env=env)
            try:
                assert child.stdout.readline() == "settling\n"
                if not at_once:
                    wait_until(lambda: sum(r.address == 2000 and r.answered_after is not None
                                           for r in hand.requests) >= 2, "the answer to the repeat")
                    stopped_at = time.monotonic()
                    os.kill(child.pid, signal.SIGSTOP)
                try:
                    wait_until(lambda: stop_state(child.pid) == "T", "the client's process to stop")
                    if at_once:
                        # No request of the child's can come while it is stopped: one that came
                        # after this moment came after the stop.
                        stopped_at = time.monotonic()
                    time.sleep(stop_for)  # a span the process stays stopped, not a wait for an event
                finally:
                    os.kill(child.pid, signal.SIGCONT)
                ended = json.loads(child.stdout.readline())
                assert child.wait(WAIT) == 0
            finally:
                if child.poll() is None:
                    child.kill()
                    child.wait()
            currents = [r for r in hand.requests if r.address == 2012]
        assert ended["currents"] == [-1, 5, -5, 0, 0, 0], ended
        assert not [w for w in ended["warnings"] if "2012" in w and "Unsettled" in w], ended
        # The round counts where it shows the edge: the positions read answered (so the settling
        # is lengthened by its lateness), and the currents read not yet written when the stop began.
        if ended["positions"] == POSITIONS and currents and currents[0].arrived_from + hand._started > stopped_at:
            landed += 1
            if landed == 2:
                break
    assert landed > 0, "the stop never came while the currents read settled"


@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V2Standard], ids=repr)
async def test_an_answer_dropped_while_the_line_settles(fw_type):
    """The hand serves its requests in order and answers the positions read about a guard time
    past the attempt's limit, a little more or less each time, and the currents read at once. An
    answer a little early comes while the client settles after the attempt and is dropped; one a
    little late comes just after the client has stopped listening. A positions read whose first
    answers were dropped and whose last came late has heard how late the hand answers: the
    currents read 20 ms after it waits that out, and never takes the positions for its own."""
    rounds = 5

    async def one_hand(seed):
        with SimHand(generation=generation_of(fw_type)) as hand:
            for i, (p, c) in enumerate(zip(POSITIONS, CURRENTS)):
                hand.inputs[2000 + i], hand.inputs[2012 + i] = p, c
            # The latest a settling after a time-out hears the line, counted from the request's
            # write; the hand takes a request up a few ms after that, and two answers in three come
            # while the client still listens.
            heard_until = ATTEMPT_LIMIT + hand.wire_time(8 + 5 + 2 * 6) + hand.guard_time()
            hand.fault("late", count=None, address=2000, delay=heard_until - 0.009, jitter=0.012, seed=seed)
            client = client_of(hand)
            failed = 0
            for _ in range(rounds):
                try:
                    assert await client.get_finger_positions(1) == POSITIONS
                except RuntimeError as e:
                    assert str(e) == ("Error getting finger positions: "
                                      "read_input_registers(address: 2000, count: 6) failed after 3 attempts")
                    failed += 1
                await asyncio.sleep(0.02)  # the pause between the calls, not a wait for an event
                currents = await client.get_finger_currents(1)
                assert currents == [-1, 5, -5, 0, 0, 0], f"the currents read returned {currents}"
            return failed

    with firmware(fw_type):
        failed = await asyncio.gather(*(one_hand(57 + i) for i in range(8)))
    # The rounds that show the edge: the positions read timed out on every attempt.
    assert sum(failed) > 0


@pytest.mark.parametrize("fw_type", [FW.V1Standard, FW.V2Standard], ids=repr)
async def test_the_call_after_a_failed_one_takes_none_of_its_answers(fw_type):
    """The hand serves its requests in order and answers every attempt of the positions read 277
    ms after it takes it up, later than an attempt's limit: the answers queue up, each later after
    its request than the one before, and the read fails. The currents read made as soon as it has
    failed must not take the answer still due to its last attempt."""
    with SimHand(generation=generation_of(fw_type)) as hand, firmware(fw_type):
        for i, (p, c) in enumerate(zip(POSITIONS, CURRENTS)):
            hand.inputs[2000 + i], hand.inputs[2012 + i] = p, c
        hand.fault("late", count=None, address=2000, delay=0.277)
        client = client_of(hand)
        failed = 0
        for _ in range(2):
            try:
                assert await asyncio.wait_for(client.get_finger_positions(1), WAIT) == POSITIONS
            except RuntimeError as e:
                assert str(e) == ("Error getting finger positions: "
                                  "read_input_registers(address: 2000, count: 6) failed after 3 attempts")
                failed += 1
            currents = await asyncio.wait_for(client.get_finger_currents(1), WAIT)
            assert currents == [-1, 5, -5, 0, 0, 0], f"the currents read returned {currents}"
    # The rounds that show the edge: the positions read timed out on every attempt.
    assert failed > 0
