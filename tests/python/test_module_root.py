"""The module as Python sees it after import: modules, __all__, functions, entry point, exports."""
import ctypes
import subprocess

import pytest

import vexa_device_sdk as sdk
from vexa_device_sdk import armband, ble, orvik, tutel

ROOT_ALL = ["LogLevel", "MsgType", "NoiseTypes", "DownsamplingOperations", "MessageParser", "MessageStream",
            "PyTcpClient", "PyTcpStream", "PySerialStream", "LowPassFilter", "HighPassFilter", "BandPassFilter",
            "BandStopFilter", "get_bytes", "available_usb_ports", "set_msg_resp_callback", "set_eeg_data_callback",
            "set_imu_data_callback",
            "set_imp_data_callback", "ble", "tutel", "armband", "orvik"]
BLE_ALL = ["CentralAdapterState", "ConnectionState", "init_adapter", "start_scan", "stop_scan", "connect",
           "disconnect", "set_adapter_state_callback", "set_device_discovered_callback",
           "set_scan_result_callback", "set_connection_state_callback", "set_received_data_callback",
           "set_battery_level_callback", "set_device_info_callback"]
TUTEL_ALL = ["SamplingRate", "AfeSampleRate", "TutelImuSampleRate", "MagSampleRate", "CtrlBoxPort", "PyTutelDevice",
             "tutel_set_flex_buffer_cfg", "tutel_set_afe_buffer_cfg", "tutel_set_imu_buffer_cfg",
             "tutel_set_mag_buffer_cfg", "tutel_clear_flex_buffer", "tutel_clear_afe_buffer",
             "tutel_clear_imu_buffer", "tutel_clear_mag_buffer", "get_flex_buffer", "get_afe_buffer",
             "get_imu_buffer", "get_mag_buffer"]
ORVIK_ENUMS = ["OrvikFirmwareType", "Baudrate", "BaudrateCAN", "OrvikError", "SkuType", "FingerId",
               "FingerUnitMode", "MotorState", "LedMode", "LedColor", "ForceLevel", "PressState",
               "ActionSequenceId", "ActionCmd", "ActionStatus", "DfuState", "RegisterAddressV1",
               "RegisterAddressV2"]


@pytest.mark.parametrize("module, expected", [
    (sdk, ROOT_ALL), (ble, BLE_ALL), (tutel, TUTEL_ALL),
])
def test_all_lists_what_each_module_holds_in_order(module, expected):
    assert module.__all__ == expected
    for name in expected:
        assert hasattr(module, name)


ORVIK_ALL = ORVIK_ENUMS + ["PyModbusClient", "SerialPortCfg", "DeviceInfo", "MotorStatusData", "TouchSensorStatus", "TouchRawData",
                           "LedInfo", "ButtonPressEvent", "ActionSequenceItem", "ActionSequence", "TurboConfig",
                           "init_config", "modbus_open", "modbus_close", "list_available_ports"]


def test_orvik_all_starts_with_its_enum_classes():
    assert orvik.__all__[:len(ORVIK_ENUMS)] == ORVIK_ENUMS


def test_orvik_all_lists_classes_then_functions():
    assert orvik.__all__ == ORVIK_ALL


def test_child_modules_are_attributes_not_submodules():
    assert ble.__name__ == "ble"
    assert sdk.orvik is orvik
    with pytest.raises(ModuleNotFoundError):
        __import__("vexa_device_sdk.ble")


def test_armband_is_empty():
    assert not hasattr(armband, "__all__")
    public = [n for n in dir(armband) if not n.startswith("__")]
    assert public == []


def test_star_import_binds_exactly_all():
    ns = {}
    exec("from vexa_device_sdk import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ROOT_ALL)


def test_get_bytes():
    assert sdk.get_bytes() == "hello_python"
    assert sdk.get_bytes.__text_signature__ == "()"
    assert sdk.get_bytes.__doc__ is None
    assert sdk.get_bytes.__module__ == "vexa_device_sdk"
    with pytest.raises(TypeError):
        sdk.get_bytes(1)


def test_second_initialisation_raises_import_error():
    lib = ctypes.PyDLL(sdk.__file__)
    init = lib.PyInit_vexa_device_sdk
    init.restype = ctypes.py_object
    with pytest.raises(ImportError):
        init()
    # The first module is untouched.
    assert sdk.get_bytes() == "hello_python"


def test_library_exports_only_the_entry_point_and_free_string():
    out = subprocess.run(["nm", "-D", "--defined-only", sdk.__file__], capture_output=True, text=True,
                         check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == {"PyInit_vexa_device_sdk", "free_string"}


def test_free_string_ignores_null_and_frees_texts(python_run):
    r = python_run(module="children.free_string_child")
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) >= 4096


def test_import_starts_no_worker_of_the_shared_runtime(python_run):
    r = python_run("import os, threading, vexa_device_sdk; from vexa_device_sdk import orvik; "
                   "print(threading.active_count(), len(os.listdir('/proc/self/task')))")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[1] == "1"
