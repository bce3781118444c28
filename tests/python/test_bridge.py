"""The asyncio bridge: values, (), errors, breakdowns, cancellation, load, and interpreter exit."""
import asyncio
import subprocess

import pytest

import vexa_bridge_probe as probe
from support.loop_support import LoopWithoutAddReader, LoopWithoutReaders
from support.wait_support import until


async def test_value_and_unit_results():
    assert await probe.value(42) == 42
    assert await probe.noop() == ()


async def test_failure_is_runtime_error_with_the_message():
    with pytest.raises(RuntimeError) as e:
        await probe.failing("Error getting finger status: timed out")
    assert str(e.value) == "Error getting finger status: timed out"


async def test_breakdowns():
    with pytest.raises(Exception) as e:
        await probe.breaking("assertion failed: Self::is_modbus()")
    assert type(e.value).__name__ == "AsyncBreakdown"
    assert str(e.value) == "assertion failed: Self::is_modbus()"
    with pytest.raises(Exception) as e:
        await probe.bad_value()
    assert str(e.value) == "Invalid value for enum Probe"


@pytest.mark.parametrize("call, expected", [
    (lambda: probe.value(7), 7),
    (lambda: probe.noop(), ()),
    (lambda: probe.failing("refused before any wait"), RuntimeError("refused before any wait")),
    (lambda: probe.breaking("assertion failed: Self::is_modbus_v2()"),
     "AsyncBreakdown: assertion failed: Self::is_modbus_v2()"),
    (lambda: probe.bad_value(), "AsyncBreakdown: Invalid value for enum Probe"),
])
async def test_an_operation_that_ends_at_once_is_still_settled_by_the_loop(call, expected):
    # These end before their first wait, on the calling thread: the call must still return a
    # pending future, raise nothing itself, and leave the outcome to the loop.
    fut = call()
    assert not fut.done()
    if isinstance(expected, RuntimeError):
        with pytest.raises(RuntimeError, match=str(expected)):
            await fut
    elif isinstance(expected, str) and expected.startswith("AsyncBreakdown: "):
        with pytest.raises(Exception) as e:
            await fut
        assert f"{type(e.value).__name__}: {e.value}" == expected
    else:
        assert await fut == expected


def test_synchronous_breakdown_is_not_an_exception():
    with pytest.raises(BaseException) as e:
        probe.sync_breakdown("boom")
    assert not isinstance(e.value, Exception)
    assert str(e.value) == "boom"


def test_no_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.noop()


async def test_cancellation_releases_the_held_mutex():
    assert probe.lock_is_free()
    task = asyncio.ensure_future(probe.hold_lock(60_000))
    await until(lambda: not probe.lock_is_free(), "the operation to take the lock")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await until(probe.lock_is_free, "the lock to be released")


async def test_cancelled_waiter_does_not_take_the_lock():
    # The holder keeps the lock long enough for the waiter to queue and be cancelled before it
    # lets go, even on a loaded machine.
    holder = asyncio.ensure_future(probe.hold_lock(1000))
    await until(lambda: not probe.lock_is_free(), "the holder to take the lock")
    waiter = asyncio.ensure_future(probe.hold_lock(60_000))
    await until(lambda: probe.lock_waiting() == 1, "the waiter to queue for the lock")
    waiter.cancel()
    assert await holder == ()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await until(probe.lock_is_free, "the lock to be released")


@pytest.mark.parametrize("given_up", [True, False], ids=["given up", "kept"])
async def test_a_call_given_up_as_its_turn_comes_never_begins(given_up):
    """cancel() gives the call up itself, in one step against the call's first write: a call whose
    worker is stopped where its turn has come and its write not yet begun finds itself given up as
    it goes on, though nothing has reached its strand since the cancel(). One not given up begins."""
    number = 11 if given_up else 12
    call = probe.stop_before_write(number)
    try:
        await until(lambda: probe.stopped_before_write() == number, "the call to stop before its write")
        if given_up:
            assert call.cancel()
    finally:
        probe.let_write_go()
    await until(lambda: probe.claim_outcome(number) is not None, "the call to go on")
    assert probe.claim_outcome(number) is (not given_up)
    if given_up:
        with pytest.raises(asyncio.CancelledError):
            await call
    else:
        assert await call == ()


async def test_ten_thousand_concurrent_awaits():
    results = await asyncio.gather(*(probe.value(i, i % 3) for i in range(10_000)))
    assert results == list(range(10_000))


async def test_operations_end_on_workers_while_the_loop_holds_the_lock():
    # More operations than workers end while this thread keeps the interpreter lock: a worker that
    # needed the lock to hand over its result would stop there, and the rest would never end.
    n = 4 * probe.worker_count()
    base = probe.hops_ended()
    futures = [probe.hop() for _ in range(n)]
    assert probe.wait_hops_ended(base + n, 20_000, True)
    assert await asyncio.gather(*futures) == [()] * n


# Every kind of loop the bridge serves: one that watches a descriptor, one whose add_reader refuses,
# and one without add_reader at all.
LOOPS = [asyncio.new_event_loop, LoopWithoutReaders, LoopWithoutAddReader]
LOOP_IDS = ["watching a descriptor", "without readers", "without add_reader"]


@pytest.mark.parametrize("new_loop", LOOPS, ids=LOOP_IDS)
def test_operations_that_end_at_once_are_settled_in_order_on_either_loop(new_loop):
    async def main():
        futures = [probe.value(i) for i in range(100)]
        assert not any(f.done() for f in futures)
        return await asyncio.wait_for(asyncio.gather(*futures), 10)

    loop = new_loop()
    try:
        assert loop.run_until_complete(main()) == list(range(100))
    finally:
        loop.close()


@pytest.mark.parametrize("new_loop", LOOPS[1:], ids=LOOP_IDS[1:])
def test_a_loop_that_watches_no_descriptors_is_woken_by_a_call(new_loop):
    async def work():
        values = await asyncio.gather(*(probe.value(i, i % 3) for i in range(2_000)))
        hops = await asyncio.gather(*(probe.hop() for _ in range(50)))
        with pytest.raises(RuntimeError, match="^late failure$"):
            await probe.failing("late failure")
        return values, hops

    loop = new_loop()
    try:
        values, hops = loop.run_until_complete(work())
        assert values == list(range(2_000))
        assert hops == [()] * 50
    finally:
        loop.close()


def test_a_loop_that_refused_a_reader_is_not_offered_one_again():
    # One call at a time: nothing keeps such a loop's queue between the calls, so each call makes
    # a new one, and must not ask the loop for a reader it has already refused.
    async def one_at_a_time():
        return [await probe.value(i, i % 2) for i in range(20)]

    loop = LoopWithoutReaders()
    try:
        assert loop.run_until_complete(one_at_a_time()) == list(range(20))
        assert loop.refused == 1
    finally:
        loop.close()


@pytest.mark.parametrize("new_loop", LOOPS, ids=LOOP_IDS)
def test_results_for_a_closed_loop_are_dropped_and_a_new_loop_settles_its_own(new_loop):
    loop = new_loop()
    base = probe.hops_ended()

    async def start():
        return probe.hop(50)

    future = loop.run_until_complete(start())
    loop.close()
    assert probe.wait_hops_ended(base + 1, 20_000, False)
    assert not future.done()

    async def value(i):
        return await probe.value(i, 1)

    for i in range(3):
        loop = new_loop()
        try:
            assert loop.run_until_complete(value(i)) == i
        finally:
            loop.close()


def test_an_attribute_error_from_inside_add_reader_reaches_the_caller():
    # Only a loop that has no add_reader is served without one; a loop whose add_reader fails is
    # told so.
    class BrokenAddReader(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise AttributeError("the selector is gone")

    async def call():
        return await probe.value(1)

    loop = BrokenAddReader()
    try:
        with pytest.raises(AttributeError, match="^the selector is gone$"):
            loop.run_until_complete(call())
    finally:
        loop.close()


def test_exit_with_pending_operations_exits_zero(python_run):
    r = python_run(module="children.pending_exit_child")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


def test_the_module_never_builds_asios_global_system_context():
    # Asio's global system context is destroyed by exit() while the runtimes' workers still run,
    # so nothing in the module may build it: no symbol of it may be there at all.
    import vexa_device_sdk

    symbols = subprocess.run(["nm", "-C", vexa_device_sdk.__file__], capture_output=True, text=True, check=True)
    assert "vexa::" in symbols.stdout, "nm listed none of the module's own symbols"
    assert [line for line in symbols.stdout.splitlines() if "asio::system_context" in line] == []
