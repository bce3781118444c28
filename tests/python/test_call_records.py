"""A call's own records, made on the SDK's workers while it runs, are in `logging` when its `await`
returns: one row per public awaitable that makes such a record, each awaited several times in one
bounded child."""
import json

import pytest

from children.call_records_child import ROWS, TRIES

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
