"""orvik.init_config: the records it makes, the firmware type it stores, the console writer."""
import json

import pytest

from vexa_device_sdk import orvik


def test_each_call_logs_the_version_and_the_stored_type(python_run):
    r = python_run(module="children.init_config_child", args=["records"])
    assert r.returncode == 0, r.stderr
    recs = [tuple(x) for x in json.loads(r.stdout.strip().splitlines()[-1])]
    version = ("vexa_device_sdk.utils.logging_desktop", 20, "vexa_device_sdk version: 0.4.0")
    assert recs[1:] == [
        version, ("vexa_device_sdk.orvik.api", 20, "OrvikSDK initialized, fw_type: V2Standard"),
        version, ("vexa_device_sdk.orvik.api", 20, "OrvikSDK initialized, fw_type: V1Standard"),
    ]
    # The module's own records never reach standard output.
    assert "OrvikSDK" not in r.stdout.replace(r.stdout.strip().splitlines()[-1], "")


def test_returns_none_and_takes_only_a_firmware_type():
    assert orvik.init_config(orvik.OrvikFirmwareType.V1Touch) is None
    assert orvik.init_config(fw_type=orvik.OrvikFirmwareType.V1Touch) is None
    with pytest.raises(TypeError) as e:
        orvik.init_config(2)
    assert str(e.value) == "argument 'fw_type': 'int' object cannot be converted to 'OrvikFirmwareType'"
    with pytest.raises(TypeError, match="init_config\\(\\) missing 1 required positional argument: 'fw_type'"):
        orvik.init_config()
    assert orvik.init_config.__text_signature__ == "(fw_type)"
    assert orvik.init_config.__module__ == "orvik"


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False)])
def test_console_writer_shows_runtime_events_with_colour_unless_no_color(python_run, no_color, coloured):
    r = python_run(module="children.init_config_child", args=["console"], env={"NO_COLOR": no_color})  # None: unset
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stdout.splitlines() if "bridge runtime started with" in l]
    assert len(lines) == 1, r.stdout
    assert ("\x1b[" in lines[0]) == coloured
    # Only runtime events go to standard output, never the module's own records.
    assert "Failed to open Modbus" not in r.stdout and "OrvikSDK" not in r.stdout


@pytest.mark.parametrize("workers_env, workers", [(None, 1), ("3", 3)])
def test_workers_follow_the_processors_the_process_may_use(python_run, workers_env, workers):
    # A process confined to one processor (taskset, a cpuset) starts one worker, whatever the
    # machine has; the environment setting still overrides the count.
    r = python_run(module="children.init_config_child", args=["pinned"],
                   env={"NO_COLOR": "1", "VEXA_WORKER_THREADS": workers_env})
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stdout.splitlines() if "bridge runtime started with" in l]
    assert len(lines) == 1, r.stdout
    assert lines[0].endswith(f"vexa_device_sdk::utils::runtime: bridge runtime started with {workers} worker threads")
