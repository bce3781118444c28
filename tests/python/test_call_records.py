"""A call's own records, made on the SDK's workers while it runs, are in `logging` when its `await`
returns: one row per public awaitable that makes such a record, each awaited several times in one
bounded child. And the records made before an event is queued are in `logging` when its callable
runs: one row per kind of event that the SDK logs just before it queues one."""
import json

import pytest

from children.call_records_child import ROWS, TRIES
from children.event_records_child import ROWS as EVENT_ROWS, TRIES as EVENT_TRIES

_out = {}


@pytest.fixture
def missed(system_bus, python_run):
    if not _out:
        r = python_run(module="children.call_records_child", timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        _out.update(json.loads(r.stdout.strip().splitlines()[-1]))
    return _out


@pytest.mark.parametrize("awaitable", [name for name, _, _ in ROWS])
def test_the_record_is_in_logging_when_the_await_returns(missed, awaitable):
    assert missed[awaitable] == [], f"{len(missed[awaitable])} of {TRIES} tries returned before the record"


# An event's callable runs after the records made before the event was queued, as an await returns
# after its call's records: one row per kind of event the SDK logs just before it queues one.
_events = {}


@pytest.fixture
def event_rows(system_bus, python_run):
    if not _events:
        r = python_run(module="children.event_records_child", timeout=180)
        assert r.returncode == 0, r.stderr[-3000:]
        _events.update(json.loads(r.stdout.strip().splitlines()[-1]))
    return _events


@pytest.mark.parametrize("row", [row for row, _ in EVENT_ROWS])
def test_the_records_before_an_event_are_in_logging_when_its_callable_runs(event_rows, row):
    got = event_rows[row]
    assert got["calls"] >= EVENT_TRIES and got["records"] >= got["calls"], got
    assert got["missed"] == [], f"{len(got['missed'])} of {got['calls']} calls ran before their record"
