"""A process that has used the SDK forks: the child starts runtimes of its own, so what it makes
works as in the parent, while what it inherited refuses every call at once; the parent goes on."""
import json

import pytest

FAILED = " failed after 3 attempts"
INHERITED = (" was made before this process was forked: its port and tasks belong to the parent process. "
             "Make a new one in this process")
BLE_OF_THE_PARENT = ("BLE was used before this process was forked: its D-Bus connection and tasks belong to the "
                     "parent process. Use BLE in the parent, or in a process started with the spawn method")


def ends_with_failed(errors):
    return all(e.endswith(FAILED) for e in errors)


# (case, check of the child's outcome)
CASES = [
    ("new_client_to_a_silent_hand", lambda o: o["error"].endswith(FAILED)),
    ("two_calls_at_once", lambda o: len(o["errors"]) == 2 and ends_with_failed(o["errors"])),
    ("kit_start", lambda o: o == {"written": True}),
    ("objects_from_before_the_fork", lambda o: o == {
        "client call": "PyModbusClient" + INHERITED,
        "client close": "PyModbusClient" + INHERITED,
        "kit request": "PyTutelDevice" + INHERITED,
        "kit start": "PyTutelDevice" + INHERITED,
    }),
    ("drop_what_the_parent_made", lambda o: o == {"dropped": True}),
    ("loop_from_before_the_fork", lambda o: o["error"].endswith(FAILED)),
    ("pool", lambda o: len(o["errors"]) == 2 and ends_with_failed(o["errors"])),
    ("ble_used_before_the_fork", lambda o: o == dict.fromkeys(
        ["init_adapter", "start_scan", "stop_scan", "connect", "disconnect"], BLE_OF_THE_PARENT)),
]


@pytest.mark.parametrize("case, check", CASES, ids=[c[0] for c in CASES])
def test_a_forked_child_is_served_by_runtimes_of_its_own(python_run, case, check):
    # The child program bounds each forked child itself (it kills one that does not answer), and
    # checks that its own clients, the one of a live hand among them, still work after the fork.
    r = python_run(module="children.fork_child", args=[case], timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert "hung" not in result, f"the forked child did not answer: {r.stderr[-2000:]}"
    assert check(result["outcome"]), result["outcome"]
