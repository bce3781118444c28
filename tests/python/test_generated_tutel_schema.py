"""Checks the teaching-kit schema `tutel_proto` against an independently kept table of its
messages and enumerations, and runs the kit's golden byte vectors and failure cases through both the
stock protobuf runtime and our generated codec."""

import json
import math
import subprocess
from pathlib import Path

import pytest

from support.import_support import import_from

REPO = Path(__file__).resolve().parents[2]
SCHEMAS = REPO / "src" / "wire" / "schemas"
VECTORS = REPO / "tests" / "data" / "tutel_vectors.json"
PACKAGE = "tutel_proto"

# Field rows: (name, number, kind, label). Kinds are the scalar type name, "enum E" or
# "message M"; labels are "singular" (scalar), "optional" (message), "repeated", or
# "oneof:NAME" for a oneof member. The kit has no oneofs, so none appears below.
MESSAGES = {
    # App <-> dongle link.
    "AppDongle": [
        ("msg_id", 1, "uint32", "singular"),
        ("msg_type", 2, "enum DongleMsgType", "singular"),
        ("device_info", 3, "message DeviceInfoConfig", "optional"),
        ("setup_info", 4, "message DeviceSetupInfo", "optional"),
        ("ota_cfg", 5, "message OtaConfig", "optional"),
    ],
    "DongleApp": [
        ("msg_id", 1, "uint32", "singular"),
        ("error", 2, "enum DongleError", "singular"),
        ("device_info", 3, "message DeviceInfo", "optional"),
        ("setup_info", 4, "message DeviceSetupInfo", "optional"),
        ("pairing_status", 5, "enum PairingStatus", "singular"),
        ("ota_resp", 6, "message OtaConfigResp", "optional"),
    ],
    "DeviceInfoConfig": [
        ("model", 1, "string", "singular"),
        ("sn", 2, "string", "singular"),
    ],
    "DeviceSetupInfo": [
        ("model", 2, "string", "singular"),
        ("sn", 3, "string", "singular"),
        ("mac_address", 4, "bytes", "singular"),
        ("usb_info", 5, "message UsbInfo", "optional"),
    ],
    "UsbInfo": [
        ("usb_pid", 1, "uint32", "singular"),
        ("usb_vid", 2, "uint32", "singular"),
    ],
    "OtaConfig": [
        ("cmd", 1, "enum OtaConfigCmd", "singular"),
        ("ota_data", 2, "message OtaData", "optional"),
        ("file_size", 3, "uint32", "singular"),
        ("file_md5", 4, "string", "singular"),
        ("file_sha256", 5, "string", "singular"),
    ],
    "OtaData": [
        ("offset", 1, "uint32", "singular"),
        ("data", 2, "bytes", "singular"),
        ("finished", 3, "bool", "singular"),
    ],
    "OtaConfigResp": [
        ("state", 1, "enum OtaState", "singular"),
        ("offset", 2, "uint32", "singular"),
    ],
    "DeviceInfo": [
        ("sensor_type", 1, "enum SensorType", "singular"),
        ("model", 2, "string", "singular"),
        ("sn", 3, "string", "singular"),
        ("hw_version", 4, "string", "singular"),
        ("fw_version", 5, "string", "singular"),
        ("build_time", 6, "string", "singular"),
        ("commit_hash", 7, "string", "singular"),
        ("sensor_features", 8, "uint32", "singular"),
    ],
    # App <-> sensor and app <-> control box links.
    "AppSensor": [
        ("msg_id", 1, "uint32", "singular"),
        ("msg_cmd", 2, "enum MsgCmd", "singular"),
        ("device_info_cfg", 3, "message DeviceInfoConfig", "optional"),
        ("ble_conf", 4, "message BleConfig", "optional"),
        ("ota_cfg", 5, "message OtaConfig", "optional"),
        ("imu_config", 10, "message ImuConfig", "optional"),
        ("mag_config", 11, "message MagConfig", "optional"),
        ("afe_config", 20, "message AfeConfig", "optional"),
        ("acc_config", 21, "message AccConfig", "optional"),
        ("flex_config", 25, "message FlexConfig", "optional"),
        ("ppg_config", 30, "message PpgConfig", "optional"),
    ],
    "SensorApp": [
        ("msg_id", 1, "uint32", "singular"),
        ("device_info", 2, "message DeviceInfo", "optional"),
        ("device_event", 3, "enum DeviceEvent", "singular"),
        ("ota_resp", 5, "message OtaConfigResp", "optional"),
        ("ota_data", 6, "message OtaData", "optional"),
        ("imu_data", 10, "message ImuData", "optional"),
        ("imu_resp", 11, "message ImuConfResp", "optional"),
        ("mag_data", 12, "message MagData", "optional"),
        ("mag_resp", 13, "message MagConfResp", "optional"),
        ("acc_data", 15, "message AccData", "optional"),
        ("acc_resp", 16, "message AccConfResp", "optional"),
        ("imu_data2", 17, "message ImuData", "optional"),
        ("afe_data", 20, "message AfeData", "optional"),
        ("afe_resp", 21, "message AfeConfResp", "optional"),
        ("flex_data", 22, "message FlexData", "optional"),
        ("flex_resp", 23, "message FlexConfResp", "optional"),
        ("ppg_data", 30, "message PpgData", "optional"),
        ("ppg_info", 31, "message PpgInfo", "optional"),
    ],
    "AppToControlBox": [
        ("msg_id", 1, "uint32", "singular"),
        ("msg_cmd", 2, "enum MsgCmd", "singular"),
        ("device_info_cfg", 3, "message DeviceInfoConfig", "optional"),
        ("ota_cfg", 5, "message OtaConfig", "optional"),
        ("imu_config", 10, "message ImuConfig", "optional"),
        ("mag_config", 11, "message MagConfig", "optional"),
        ("afe_config", 20, "message AfeConfig", "optional"),
        ("acc_config", 21, "message AccConfig", "optional"),
        ("hall_config", 23, "message HallConfig", "optional"),
        ("flex_config", 25, "message FlexConfig", "optional"),
    ],
    "ControlBoxToApp": [
        ("msg_id", 1, "uint32", "singular"),
        ("device_info", 2, "message DeviceInfo", "optional"),
        ("device_event", 3, "enum DeviceEvent", "singular"),
        ("port_stat", 4, "message PortStat", "optional"),
        ("ota_resp", 5, "message OtaConfigResp", "optional"),
        ("imu_data", 10, "message ImuData", "optional"),
        ("imu_resp", 11, "message ImuConfResp", "optional"),
        ("acc_data", 15, "message AccData", "optional"),
        ("acc_resp", 16, "message AccConfResp", "optional"),
        ("flex_data", 22, "message FlexData", "optional"),
        ("flex_resp", 23, "message FlexConfResp", "optional"),
        ("hall_data", 24, "message HallData", "optional"),
        ("hall_resp", 25, "message HallResp", "optional"),
    ],
    # Settings.
    "BleConfig": [
        ("device_name", 1, "string", "singular"),
        ("mac_address", 2, "bytes", "singular"),
        ("pair_cmd", 3, "enum PairCmd", "singular"),
        ("pair_key", 4, "string", "singular"),
    ],
    "PpgConfig": [
        ("ppg_mode", 1, "enum PpgMode", "singular"),
        ("ppg_ur", 2, "enum PpgUr", "singular"),
    ],
    "ImuConfig": [
        ("imu_mode", 1, "enum ImuMode", "singular"),
        ("imu_sr", 2, "enum ImuSr", "singular"),
        ("port", 3, "enum SensorPort", "singular"),
        ("data_type", 4, "enum DataType", "singular"),
        ("imu_calibration", 5, "message ImuCalibration", "optional"),
    ],
    "ImuCalibration": [
        ("acc_correction", 2, "message Xyz", "optional"),
        ("gyro_correction", 3, "message Xyz", "optional"),
    ],
    "Xyz": [
        ("x", 1, "float", "singular"),
        ("y", 2, "float", "singular"),
        ("z", 3, "float", "singular"),
    ],
    "MagConfig": [
        ("mag_sr", 1, "enum MagSr", "singular"),
        ("data_type", 2, "enum DataType", "singular"),
        ("mag_calibration", 3, "message MagCalibration", "optional"),
    ],
    "MagCalibration": [
        ("mag_local_field", 2, "message Xyz", "optional"),
        ("mag_hard_iron_correction", 3, "message Xyz", "optional"),
        ("mag_soft_iron_correction", 4, "message Xyz", "repeated"),
    ],
    "AfeConfig": [
        ("sample_rate", 1, "enum AfeSr", "singular"),
        ("channel_bits", 2, "uint32", "singular"),
    ],
    "AccConfig": [
        ("acc_sr", 1, "enum SamplingRate", "singular"),
        ("port", 2, "enum SensorPort", "singular"),
        ("data_type", 3, "enum DataType", "singular"),
        ("imu_calibration", 4, "message ImuCalibration", "optional"),
    ],
    "FlexConfig": [
        ("sample_rate", 1, "enum SamplingRate", "singular"),
    ],
    "HallConfig": [
        ("hall_sr", 1, "enum SamplingRate", "singular"),
        ("port", 2, "enum SensorPort", "singular"),
    ],
    # Responses to settings.
    "ImuConfResp": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("port", 2, "enum SensorPort", "singular"),
        ("config", 3, "message ImuConfig", "optional"),
        ("acc_coefficient", 4, "float", "singular"),
        ("gyro_coefficient", 5, "float", "singular"),
    ],
    "MagConfResp": [
        ("resp_err", 1, "enum ConfigErr", "singular"),
        ("config", 2, "message MagConfig", "optional"),
        ("mag_coefficient", 3, "float", "singular"),
    ],
    "AccConfResp": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("port", 2, "enum SensorPort", "singular"),
        ("config", 3, "message AccConfig", "optional"),
        ("acc_coefficient", 4, "float", "singular"),
    ],
    "AfeConfResp": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("channel_subscriptions", 2, "uint32", "singular"),
        ("config", 3, "message AfeConfig", "optional"),
    ],
    "FlexConfResp": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("config", 2, "message FlexConfig", "optional"),
    ],
    "HallResp": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("hall_conf", 2, "message HallConfig", "optional"),
        ("port", 3, "enum SensorPort", "singular"),
    ],
    # Sensor data and status.
    "ImuData": [
        ("seq_num", 1, "uint32", "singular"),
        ("acc_raw_data", 4, "bytes", "singular"),
        ("gyro_raw_data", 6, "bytes", "singular"),
        ("eular_raw_data", 7, "float", "repeated"),
        ("port", 8, "enum SensorPort", "singular"),
        ("acc_correction_data", 9, "float", "repeated"),
        ("gyro_correction_data", 10, "float", "repeated"),
    ],
    "MagData": [
        ("seq_num", 1, "uint32", "singular"),
        ("mag_raw_data", 4, "bytes", "singular"),
        ("mag_correction_data", 5, "float", "repeated"),
    ],
    "AccData": [
        ("seq_num", 1, "uint32", "singular"),
        ("port", 2, "enum SensorPort", "singular"),
        ("acc_raw_data", 5, "bytes", "singular"),
        ("acc_correction_data", 6, "float", "repeated"),
    ],
    "AfeData": [
        ("seq_num", 1, "uint32", "singular"),
        ("lead_off_bits", 2, "uint32", "singular"),
        ("channel_adc_value", 4, "bytes", "repeated"),
    ],
    "FlexData": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("seq_num", 2, "uint32", "singular"),
        ("channel_adc_value", 4, "bytes", "repeated"),
    ],
    "HallData": [
        ("error", 1, "enum ConfigErr", "singular"),
        ("seq_num", 2, "uint32", "singular"),
        ("sample_rate", 3, "enum SamplingRate", "singular"),
        ("hall_value", 4, "bytes", "singular"),
        ("magnetic_intensity", 5, "bytes", "singular"),
        ("port", 6, "enum SensorPort", "singular"),
    ],
    "PpgData": [
        ("seq_num", 1, "uint32", "singular"),
        ("report_rate", 2, "enum PpgUr", "singular"),
        ("mode", 3, "enum PpgMode", "singular"),
        ("report", 4, "message PpgReport", "optional"),
        ("seg_finished", 5, "bool", "singular"),
    ],
    "PpgReport": [
        ("raw", 1, "message RawData", "repeated"),
        ("algo", 2, "message AlgoData", "repeated"),
    ],
    "RawData": [
        ("green1", 1, "int32", "singular"),
        ("green2", 2, "int32", "singular"),
        ("ir", 3, "int32", "singular"),
        ("red", 4, "int32", "singular"),
    ],
    "AlgoData": [
        ("op_mode", 1, "enum OpMode", "singular"),
        ("hr", 2, "uint32", "singular"),
        ("hr_conf", 3, "uint32", "singular"),
        ("rr", 4, "uint32", "singular"),
        ("rr_conf", 5, "uint32", "singular"),
        ("activity", 6, "enum PpgAct", "singular"),
        ("r", 7, "uint32", "singular"),
        ("spo2_conf", 8, "uint32", "singular"),
        ("spo2", 9, "uint32", "singular"),
        ("spo2_progress", 10, "uint32", "singular"),
        ("spo2_lsq_flag", 11, "bool", "singular"),
        ("spo2_mt_flag", 12, "bool", "singular"),
        ("spo2_lp_flag", 13, "bool", "singular"),
        ("spo2_ur_flag", 14, "bool", "singular"),
        ("spo2_state", 15, "enum Spo2State", "singular"),
        ("scd_state", 16, "enum ScdState", "singular"),
    ],
    "PpgInfo": [
        ("dev_err", 1, "enum PpgDevErr", "singular"),
        ("chip", 2, "enum PpgChip", "singular"),
        ("version", 3, "string", "singular"),
    ],
    "PortStat": [
        ("port_connected_bits", 1, "uint32", "singular"),
        ("box_sensor_list", 2, "enum BoxSensorType", "repeated"),
    ],
}

# Enumerations: (number, value name, debug-text name).
ENUMS = {
    "DongleMsgType": [
        (0, "NONE", "None"),
        (1, "CONFIG_SET", "ConfigSet"),
        (2, "CONFIG_GET", "ConfigGet"),
        (3, "PAIR_SET", "PairSet"),
        (4, "PAIR_GET", "PairGet"),
        (5, "PAIR_STAT", "PairStat"),
    ],
    "DongleError": [
        (0, "ERR_NONE", "ErrNone"),
        (1, "SUCCESS", "Success"),
        (2, "INVALID_PARAM", "InvalidParam"),
        (3, "NVS_WRITE_FAILED", "NvsWriteFailed"),
    ],
    "PairingStatus": [
        (0, "NONE", "None"),
        (1, "IDLE", "Idle"),
        (2, "SCANNING", "Scanning"),
        (3, "CONNECTED", "Connected"),
        (4, "PAIRED", "Paired"),
        (5, "PAIR_REFUSED", "PairRefused"),
    ],
    "OtaConfigCmd": [
        (0, "NONE", "None"),
        (1, "OTA_START", "OtaStart"),
        (2, "OTA_REBOOT", "OtaReboot"),
    ],
    "OtaState": [
        (0, "NONE", "None"),
        (1, "DOWNLOADING", "Downloading"),
        (2, "DOWNLOAD_FINISHED", "DownloadFinished"),
        (3, "REBOOTING", "Rebooting"),
        (4, "REBOOTED", "Rebooted"),
        (5, "ABORT", "Abort"),
    ],
    "SensorType": [
        (0, "SENSOR_NONE", "SensorNone"),
        (1, "SENSOR_CTRL_BOX", "SensorCtrlBox"),
        (2, "SENSOR_EMG", "SensorEmg"),
        (3, "SENSOR_EEG", "SensorEeg"),
        (4, "SENSOR_ECG", "SensorEcg"),
        (5, "SENSOR_PPG", "SensorPpg"),
        (6, "SENSOR_GLOVE", "SensorGlove"),
        (7, "SENSOR_ARM_8CH", "SensorArm8ch"),
    ],
    # 5 is deliberately not a command.
    "MsgCmd": [
        (0, "REQ_NONE", "ReqNone"),
        (1, "GET_DEVICE_INFO", "GetDeviceInfo"),
        (2, "SET_DEVICE_INFO", "SetDeviceInfo"),
        (3, "GET_PORT_STAT", "GetPortStat"),
        (4, "GET_SENSOR_CONFIG", "GetSensorConfig"),
        (6, "START_DATA_STREAM", "StartDataStream"),
        (7, "STOP_DATA_STREAM", "StopDataStream"),
    ],
    "DeviceEvent": [
        (0, "NONE", "None"),
        (1, "LEAD_ON", "LeadOn"),
        (2, "LEAD_OFF", "LeadOff"),
        (3, "BUTTON_PWOFF", "ButtonPwoff"),
        (4, "TIMEOUT_PWOFF", "TimeoutPwoff"),
        (5, "LOW_POWER", "LowPower"),
        (6, "HARDWARE_ERR", "HardwareErr"),
        (7, "PORT_CONNECTED", "PortConnected"),
        (8, "PORT_DISCONNECTED", "PortDisconnected"),
    ],
    "PairCmd": [
        (0, "PAIR_CMD_UNKNOWN", "Unknown"),
        (1, "PAIR_CMD_PAIR", "Pair"),
        (2, "PAIR_CMD_VERIFY", "Verify"),
    ],
    "PpgMode": [
        (0, "PPG_MODE_INVALID", "Invalid"),
        (1, "PPG_MODE_RAW", "Raw"),
        (2, "PPG_MODE_ALGO", "Algo"),
        (3, "PPG_MODE_SPO2", "Spo2"),
        (4, "PPG_MODE_HR", "Hr"),
        (5, "PPG_MODE_HRV", "Hrv"),
    ],
    "PpgUr": [
        (0, "PPG_INVALID", "PpgInvalid"),
        (1, "PPG_OFF", "PpgOff"),
        (2, "PPG_UR_1", "PpgUr1"),
        (3, "PPG_UR_5", "PpgUr5"),
        (4, "PPG_UR_25", "PpgUr25"),
        (5, "PPG_UR_50", "PpgUr50"),
        (6, "PPG_UR_100", "PpgUr100"),
    ],
    "ImuMode": [
        (0, "NOT_SET", "NotSet"),
        (1, "ACC", "Acc"),
        (2, "GYRO", "Gyro"),
        (3, "ACC_GYRO", "AccGyro"),
        (4, "EULER", "Euler"),
    ],
    "ImuSr": [
        (0, "IMU_SR_UNUSED", "ImuSrUnused"),
        (1, "IMU_SR_OFF", "ImuSrOff"),
        (2, "IMU_SR_25", "ImuSr25"),
        (3, "IMU_SR_50", "ImuSr50"),
        (4, "IMU_SR_100", "ImuSr100"),
        (5, "IMU_SR_400", "ImuSr400"),
    ],
    "MagSr": [
        (0, "MAG_SR_UNUSED", "MagSrUnused"),
        (1, "MAG_SR_OFF", "MagSrOff"),
        (2, "MAG_SR_10", "MagSr10"),
        (3, "MAG_SR_20", "MagSr20"),
        (4, "MAG_SR_50", "MagSr50"),
        (5, "MAG_SR_100", "MagSr100"),
    ],
    "AfeSr": [
        (0, "AFE_SR_INVALID", "AfeSrInvalid"),
        (1, "AFE_SR_OFF", "AfeSrOff"),
        (2, "AFE_SR_125", "AfeSr125"),
        (3, "AFE_SR_250", "AfeSr250"),
        (4, "AFE_SR_500", "AfeSr500"),
        (5, "AFE_SR_1000", "AfeSr1000"),
        (6, "AFE_SR_2000", "AfeSr2000"),
    ],
    "SamplingRate": [
        (0, "SAMPLING_RATE_NONE", "None"),
        (1, "SAMPLING_RATE_OFF", "Off"),
        (2, "SAMPLING_RATE_25", "SamplingRate25"),
        (3, "SAMPLING_RATE_50", "SamplingRate50"),
        (4, "SAMPLING_RATE_100", "SamplingRate100"),
        (5, "SAMPLING_RATE_200", "SamplingRate200"),
    ],
    "SensorPort": [
        (0, "PORT_NONE", "PortNone"),
        (1, "PORT_A", "PortA"),
        (2, "PORT_B", "PortB"),
        (3, "PORT_C", "PortC"),
        (4, "PORT_D", "PortD"),
        (5, "PORT_E", "PortE"),
        (6, "PORT_F", "PortF"),
    ],
    "DataType": [
        (0, "TYPE_UNSPECIFIED", "TypeUnspecified"),
        (1, "RAW_DATA", "RawData"),
        (2, "CALIBRATED_DATA", "CalibratedData"),
    ],
    "ConfigErr": [
        (0, "CONFIG_ERR_SUCCESS", "ConfigErrSuccess"),
        (1, "CONFIG_ERR_HARDWARE", "ConfigErrHardware"),
        (2, "CONFIG_ERR_PARAMETER", "ConfigErrParameter"),
        (3, "CONFIG_ERR_UNKNOWN", "ConfigErrUnknown"),
    ],
    "BoxSensorType": [
        (0, "SENS_NONE", "SensNone"),
        (1, "SENS_IMU", "SensImu"),
        (2, "SENS_ACC", "SensAcc"),
        (3, "SENS_HALL", "SensHall"),
        (4, "SENS_FLEX", "SensFlex"),
    ],
    "PpgDevErr": [
        (0, "ERR_NONE", "ErrNone"),
        (1, "ERR_HARD", "ErrHard"),
        (2, "ERR_UNKNOWN", "ErrUnknown"),
        (3, "ERR_PARAM", "ErrParam"),
        (4, "ERR_TIMEOUT", "ErrTimeout"),
    ],
    # Value 0 is only ever the default, so its value name never reaches JSON; the name
    # here is ours, the debug name is the device's.
    "PpgChip": [
        (0, "PPG_MAX32664", "PpgMax32664"),
        (1, "PPG_GH3011", "PpgGh3011"),
    ],
    "OpMode": [
        (0, "OP_MODE_CONT_HRM_CONT_SPO2", "OpModeContHrmContSpo2"),
        (1, "OP_MODE_CONT_HRM_ONES_SPO2", "OpModeContHrmOnesSpo2"),
        (2, "OP_MODE_CONT_HRM", "OpModeContHrm"),
        (3, "OP_MODE_SAMP_HRM", "OpModeSampHrm"),
        (4, "OP_MODE_SAMP_HRM_ONES_SPO2", "OpModeSampHrmOnesSpo2"),
        (5, "OP_MODE_ACTIVITY_TRACKING", "OpModeActivityTracking"),
        (6, "OP_MODE_SPO2_CALIBRATION", "OpModeSpo2Calibration"),
    ],
    "PpgAct": [
        (0, "PPG_ACT_REST", "PpgActRest"),
        (1, "PPG_ACT_OTHER", "PpgActOther"),
        (2, "PPG_ACT_WALK", "PpgActWalk"),
        (3, "PPG_ACT_RUN", "PpgActRun"),
        (4, "PPG_ACT_BIKE", "PpgActBike"),
    ],
    "Spo2State": [
        (0, "SPO2_STATE_LED_ADJUSTMENT", "Spo2StateLedAdjustment"),
        (1, "SPO2_STATE_COMPUTATION", "Spo2StateComputation"),
        (2, "SPO2_STATE_RET_SUCCESS", "Spo2StateRetSuccess"),
        (3, "SPO2_STATE_TIMEOUT", "Spo2StateTimeout"),
    ],
    "ScdState": [
        (0, "SCD_STATE_UNDETECTED", "ScdStateUndetected"),
        (1, "SCD_STATE_OFF_SKIN", "ScdStateOffSkin"),
        (2, "SCD_STATE_ON_SOME_SUBJECT", "ScdStateOnSomeSubject"),
        (3, "SCD_STATE_ON_SKIN", "ScdStateOnSkin"),
    ],
}

# Enumerations whose value names collide with another enumeration of the package (NONE,
# ERR_NONE); proto3 puts value names in the package scope, so each sits alone in a
# wrapper message.
SCOPED_ENUMS = {
    "DongleMsgType", "PairingStatus", "OtaConfigCmd", "OtaState", "DeviceEvent",
    "DongleError", "PpgDevErr",
}

WIRE_TYPES = ["Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"]

with VECTORS.open(encoding="utf-8") as _f:
    _DATA = json.load(_f)
VECTOR_CASES = _DATA["vectors"]
ERROR_CASES = _DATA["errors"]


def _case_id(case):
    return f"{case['type']}[{case['hex'] or 'empty'}]"


class Schema:
    def __init__(self, pb2, options, file_proto):
        self.pb2 = pb2
        self.options = options
        self.file_proto = file_proto
        self.file = pb2.DESCRIPTOR

    def message(self, name):
        return getattr(self.pb2, name)

    def kit_messages(self):
        return {n: d for n, d in self.file.message_types_by_name.items() if n in MESSAGES}

    def wrappers(self):
        return {n: d for n, d in self.file.message_types_by_name.items() if n not in MESSAGES}

    def enums(self):
        found = dict(self.file.enum_types_by_name)
        for wrapper in self.wrappers().values():
            for enum in wrapper.enum_types:
                found[enum.name] = enum
        return found


@pytest.fixture(scope="module")
def schema(tmp_path_factory):
    from google.protobuf import descriptor_pb2

    out = tmp_path_factory.mktemp("tutel_proto")
    includes = [f"-I{SCHEMAS}", "-I/usr/include"]
    descriptor_set = out / "tutel.pb"
    for extra in (
        [f"--descriptor_set_out={descriptor_set}", "--include_imports", "tutel_proto.proto"],
        [f"--python_out={out}", "tutel_proto.proto", "vexa_options.proto"],
    ):
        run = subprocess.run(["protoc", *includes, *extra], cwd=SCHEMAS,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr

    files = descriptor_pb2.FileDescriptorSet.FromString(descriptor_set.read_bytes())
    (file_proto,) = [f for f in files.file if f.name == "tutel_proto.proto"]

    options, pb2 = import_from(out, "vexa_options_pb2", "tutel_proto_pb2")
    return Schema(pb2, options, file_proto)


# ---------------------------------------------------------------------------------------
# Schema shape.

def _kind(field):
    if field.message_type is not None:
        return f"message {field.message_type.name}"
    if field.enum_type is not None:
        return f"enum {field.enum_type.name}"
    names = {
        field.TYPE_UINT32: "uint32", field.TYPE_INT32: "int32", field.TYPE_UINT64: "uint64",
        field.TYPE_BOOL: "bool", field.TYPE_FLOAT: "float", field.TYPE_STRING: "string",
        field.TYPE_BYTES: "bytes",
    }
    return names.get(field.type, f"unexpected type {field.type}")


def _label(field):
    if field.containing_oneof is not None:
        return f"oneof:{field.containing_oneof.name}"
    if field.label == field.LABEL_REPEATED:
        return "repeated"
    return "optional" if field.message_type is not None else "singular"


def test_file_is_a_proto3_package_importing_only_the_annotations(schema):
    proto = schema.file_proto
    assert (proto.syntax, proto.package, list(proto.dependency)) == (
        "proto3", PACKAGE, ["vexa_options.proto"])


def test_exactly_the_kit_messages_and_enums_exist(schema):
    assert set(schema.kit_messages()) == set(MESSAGES)
    assert set(schema.enums()) == set(ENUMS)


def test_scope_wrappers_hold_one_enum_and_nothing_else(schema):
    wrapped = set()
    for name, wrapper in schema.wrappers().items():
        assert (len(wrapper.fields), len(wrapper.nested_types), len(wrapper.oneofs)) == (0, 0, 0), name
        assert len(wrapper.enum_types) == 1, name
        wrapped.add(wrapper.enum_types[0].name)
    assert wrapped == SCOPED_ENUMS


@pytest.mark.parametrize("name", sorted(MESSAGES))
def test_message_fields_in_declaration_order(schema, name):
    descriptor = schema.file.message_types_by_name[name]
    actual = [(f.name, f.number, _kind(f), _label(f)) for f in descriptor.fields]
    assert actual == MESSAGES[name]
    # Referenced types must be this package's, not a same-named hand message.
    for field in descriptor.fields:
        referenced = field.message_type or field.enum_type
        if referenced is not None:
            assert referenced.file.package == PACKAGE, field.full_name


@pytest.mark.parametrize("name", sorted(ENUMS))
def test_enum_values_and_debug_names(schema, name):
    debug_name = schema.options.debug_name
    enum = schema.enums()[name]
    actual = [(v.number, v.name, v.GetOptions().Extensions[debug_name]) for v in enum.values]
    assert actual == ENUMS[name]


def test_fields_keep_the_default_wire_form_and_labels(schema):
    # packed=false would change the bytes of every repeated number; a debug label would
    # change the debug text and decode-error pairs, and no kit field needs one.
    debug_label = schema.options.debug_label
    for message in schema.kit_messages().values():
        for field in message.fields:
            assert field.GetOptions().Extensions[debug_label] == "", field.full_name
    for message in schema.file_proto.message_type:
        for field in message.field:
            assert not field.options.HasField("packed"), f"{message.name}.{field.name}"
            assert not field.proto3_optional, f"{message.name}.{field.name}"


# ---------------------------------------------------------------------------------------
# Golden vectors, checked with the stock protobuf runtime.

def _scalar(field, value, plain_zero):
    if field.type == field.TYPE_BYTES:
        return bytes.fromhex(value)
    if field.type == field.TYPE_FLOAT:
        value = float(value)
        # The stock runtime writes a negative zero; the kit's codec leaves it out like +0.0.
        if plain_zero and value == 0.0:
            return 0.0
    return value


def _fill(message, fields, plain_zero=False):
    for name, value in fields.items():
        field = message.DESCRIPTOR.fields_by_name[name]
        target = getattr(message, name)
        if field.message_type is not None and field.label == field.LABEL_REPEATED:
            for item in value:
                _fill(target.add(), item, plain_zero)
        elif field.message_type is not None:
            target.SetInParent()
            _fill(target, value, plain_zero)
        elif field.label == field.LABEL_REPEATED:
            target.extend(_scalar(field, v, plain_zero) for v in value)
        else:
            setattr(message, name, _scalar(field, value, plain_zero))
    return message


def _plain_value(field, value):
    if field.message_type is not None:
        return _plain(value)
    if field.type == field.TYPE_BYTES:
        return value.hex(" ").upper()
    if field.type == field.TYPE_FLOAT and math.isnan(value):
        return "nan"
    return value


def _plain(message):
    """Non-default fields as comparable values; a zero float of either sign is a default."""
    out = {}
    for field, value in message.ListFields():
        if field.label == field.LABEL_REPEATED:
            out[field.name] = [_plain_value(field, v) for v in value]
        elif field.type == field.TYPE_FLOAT and value == 0.0:
            continue
        else:
            out[field.name] = _plain_value(field, value)
    return out


@pytest.mark.parametrize("case", [c for c in VECTOR_CASES if c["encode"]], ids=_case_id)
def test_vector_encodes(schema, case):
    message = _fill(schema.message(case["type"])(), case["fields"], plain_zero=True)
    assert message.SerializeToString().hex(" ").upper() == case["hex"]


@pytest.mark.parametrize("case", [c for c in VECTOR_CASES if c["decode"]], ids=_case_id)
def test_vector_decodes(schema, case):
    cls = schema.message(case["type"])
    decoded = cls.FromString(bytes.fromhex(case["hex"]))
    # A present message with every field at its default still shows up, as {}.
    assert _plain(decoded) == _plain(_fill(cls(), case["fields"]))


def test_vectors_each_check_something(schema):
    for case in VECTOR_CASES:
        assert case["encode"] or case["decode"], case["description"]
        assert case["description"], _case_id(case)


def _wire_type(field):
    if field.type == field.TYPE_FLOAT:
        return "ThirtyTwoBit"
    if field.type in (field.TYPE_STRING, field.TYPE_BYTES, field.TYPE_MESSAGE):
        return "LengthDelimited"
    return "Varint"


@pytest.mark.parametrize("case", ERROR_CASES, ids=_case_id)
def test_error_vector_names_a_real_path(schema, case):
    pairs = list(reversed(case["error"]["stack"]))  # outermost first
    expected_owner = case["type"]
    for message_name, field_name in pairs:
        assert message_name == expected_owner
        assert field_name in [row[0] for row in MESSAGES[message_name]], (message_name, field_name)
        field = schema.file.message_types_by_name[message_name].fields_by_name[field_name]
        expected_owner = field.message_type.name if field.message_type is not None else None


WIRE_TYPE_ERROR = "invalid wire type: "


@pytest.mark.parametrize("case", ERROR_CASES, ids=_case_id)
def test_error_vector_is_malformed(schema, case):
    from google.protobuf.message import DecodeError

    payload = bytes.fromhex(case["hex"])
    cls = schema.message(case["type"])
    description = case["error"]["description"]
    if description == "invalid tag value: 0":
        # The stock runtime takes a zero key as the end of the message, so only the key
        # itself can be checked: a one-byte varint whose field number is 0.
        assert payload[0] < 0x80 and payload[0] >> 3 == 0
        return
    if not description.startswith(WIRE_TYPE_ERROR):
        with pytest.raises(DecodeError):
            cls.FromString(payload)
        return

    # The stock runtime files a declared field with the wrong wire type as an unknown
    # field instead of failing; the vector must hit exactly that case at the innermost pair.
    received, expected = description[len(WIRE_TYPE_ERROR):].rstrip(")").split(" (expected ")
    message = cls.FromString(payload)
    pairs = list(reversed(case["error"]["stack"]))
    for _, field_name in pairs[:-1]:
        child = getattr(message, field_name)
        repeated = message.DESCRIPTOR.fields_by_name[field_name].label == 3  # LABEL_REPEATED
        message = child[-1] if repeated else child
    field = message.DESCRIPTOR.fields_by_name[pairs[-1][1]]
    assert _wire_type(field) == expected
    assert field.name not in [f.name for f, _ in message.ListFields()]
    unknown = [(u.field_number, u.wire_type) for u in message.UnknownFields()]
    assert (field.number, WIRE_TYPES.index(received)) in unknown


# ---------------------------------------------------------------------------------------
# The same vectors through our generated codec (the vexa_proto_roundtrip tool): decoded and
# re-encoded by us, our bytes read back by the stock runtime.

from test_generated_differential import run_tool, tool  # noqa: E402,F401  (fixture)


@pytest.fixture(scope="module")
def ours(tool):  # noqa: F811
    cases = VECTOR_CASES + ERROR_CASES
    results = run_tool(tool, [(f"{PACKAGE}.{c['type']}", bytes.fromhex(c["hex"])) for c in cases])
    return {(c["type"], c["hex"]): r for c, r in zip(cases, results)}


@pytest.mark.parametrize("case", [c for c in VECTOR_CASES if c["decode"]], ids=_case_id)
def test_vector_decodes_with_our_codec(schema, ours, case):
    ok, out = ours[(case["type"], case["hex"])]
    assert ok, out
    cls = schema.message(case["type"])
    # What we decoded, written back by our encoder, holds exactly the vector's fields.
    assert _plain(cls.FromString(out)) == _plain(_fill(cls(), case["fields"]))
    if case["encode"]:
        assert out.hex(" ").upper() == case["hex"]


def _debug_text(error):
    pairs = ", ".join(f'("{m}", "{f}")' for m, f in error["stack"])
    return f'DecodeError {{ description: "{error["description"]}", stack: [{pairs}] }}'


@pytest.mark.parametrize("case", ERROR_CASES, ids=_case_id)
def test_error_vector_fails_with_our_codec(ours, case):
    ok, out = ours[(case["type"], case["hex"])]
    assert not ok, f"decoded to {out.hex(' ').upper()}"
    assert out == f"{case['error']['description']} | {_debug_text(case['error'])}"


# ---------------------------------------------------------------------------------------
# JSON keys, pinned apart from the schema: the tests above read the keys the generated code
# writes only through the schema it is generated from, so a key the schema renames (a field's
# json_name, say) would pass them all.

# Each message's keys in the order its object writes them, typed from the kit's field tables and
# key lists in the device protocol (field names in lowerCamelCase: an underscore dropped and the
# character after it upper case), not from the .proto.
JSON_KEYS = """
AppDongle: msgId msgType deviceInfo setupInfo otaCfg
DongleApp: msgId error deviceInfo setupInfo pairingStatus otaResp
DeviceInfoConfig: model sn
DeviceSetupInfo: model sn macAddress usbInfo
UsbInfo: usbPid usbVid
OtaConfig: cmd otaData fileSize fileMd5 fileSha256
OtaData: offset data finished
OtaConfigResp: state offset
DeviceInfo: sensorType model sn hwVersion fwVersion buildTime commitHash sensorFeatures
AppSensor: msgId msgCmd deviceInfoCfg bleConf otaCfg imuConfig magConfig afeConfig accConfig
  flexConfig ppgConfig
SensorApp: msgId deviceInfo deviceEvent otaResp otaData imuData imuResp magData magResp accData
  accResp imuData2 afeData afeResp flexData flexResp ppgData ppgInfo
AppToControlBox: msgId msgCmd deviceInfoCfg otaCfg imuConfig magConfig afeConfig accConfig
  hallConfig flexConfig
ControlBoxToApp: msgId deviceInfo deviceEvent portStat otaResp imuData imuResp accData accResp
  flexData flexResp hallData hallResp
BleConfig: deviceName macAddress pairCmd pairKey
PpgConfig: ppgMode ppgUr
ImuConfig: imuMode imuSr port dataType imuCalibration
ImuCalibration: accCorrection gyroCorrection
Xyz: x y z
MagConfig: magSr dataType magCalibration
MagCalibration: magLocalField magHardIronCorrection magSoftIronCorrection
AfeConfig: sampleRate channelBits
AccConfig: accSr port dataType imuCalibration
FlexConfig: sampleRate
HallConfig: hallSr port
ImuConfResp: error port config accCoefficient gyroCoefficient
MagConfResp: respErr config magCoefficient
AccConfResp: error port config accCoefficient
AfeConfResp: error channelSubscriptions config
FlexConfResp: error config
HallResp: error hallConf port
ImuData: seqNum accRawData gyroRawData eularRawData port accCorrectionData gyroCorrectionData
MagData: seqNum magRawData magCorrectionData
AccData: seqNum port accRawData accCorrectionData
AfeData: seqNum leadOffBits channelAdcValue
FlexData: error seqNum channelAdcValue
HallData: error seqNum sampleRate hallValue magneticIntensity port
PpgData: seqNum reportRate mode report segFinished
PpgReport: raw algo
RawData: green1 green2 ir red
AlgoData: opMode hr hrConf rr rrConf activity r spo2Conf spo2 spo2Progress spo2LsqFlag spo2MtFlag
  spo2LpFlag spo2UrFlag spo2State scdState
PpgInfo: devErr chip version
PortStat: portConnectedBits boxSensorList
"""


def _json_keys():
    keys, name = {}, None
    for line in JSON_KEYS.strip().split("\n"):
        if line.startswith(" "):
            keys[name] += line.split()
        else:
            name, rest = line.split(":")
            keys[name] = rest.split()
    return keys


def _every_field_set(message):
    """`message` with every field off its default, so that its object writes every key: a scalar
    that is not zero or empty, an enum's first named value other than 0, one element in each list,
    each nested message present (and empty)."""
    from google.protobuf.descriptor import FieldDescriptor as F

    scalars = {F.TYPE_UINT32: 1, F.TYPE_INT32: -1, F.TYPE_BOOL: True, F.TYPE_FLOAT: 1.5,
               F.TYPE_STRING: "s", F.TYPE_BYTES: b"\x01"}
    for field in message.DESCRIPTOR.fields:
        repeated = field.label == field.LABEL_REPEATED
        target = getattr(message, field.name)
        if field.message_type is not None and repeated:
            target.add()
            continue
        if field.message_type is not None:
            target.SetInParent()
            continue
        if field.enum_type is not None:
            value = next(v.number for v in field.enum_type.values if v.number != 0)
        else:
            value = scalars[field.type]
        if repeated:
            target.append(value)
        else:
            setattr(message, field.name, value)
    return message


def test_json_keys_are_transcribed_for_every_kit_message():
    assert sorted(_json_keys()) == sorted(MESSAGES)


def test_every_kit_message_writes_the_json_keys_of_its_table(schema, tool):  # noqa: F811
    expected = _json_keys()
    names = sorted(expected)
    lines = [f"{PACKAGE}.{name} {_every_field_set(schema.message(name)()).SerializeToString().hex()}\n"
             for name in names]
    out = subprocess.run([tool, "--json"], input="".join(lines), capture_output=True, text=True,
                         check=True).stdout.split("\n")[:len(names)]
    assert len(out) == len(names)
    for name, row in zip(names, out):
        assert row.startswith("ok "), (name, row)
        members = json.loads(row[3:], object_pairs_hook=lambda pairs: pairs)
        assert [key for key, _ in members] == expected[name], name
