"""The hand schema (src/wire/schemas/orvik_proto.proto) against an independent transcription.

The tables below were typed from the second description of the hand schema in the device
protocol (with the first where the second leaves something out), not from the .proto, which was
written from the first. So a slip in either transcription fails here. The schema is read through protoc and the generator's
own model (tools/protogen/protogen_model.py), so the debug names are the ones the generator
computes, defaults and (vexa.debug_name) annotations alike.
"""

import os
import subprocess
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMAS = os.path.join(ROOT, "src", "wire", "schemas")
from google.protobuf import descriptor_pb2

import protogen_model

# Messages: "Message: field number kind; ..." in declaration order. kind is a scalar kind,
# "enum:Name" or a message name; "rep " marks a repeated field; "oneof:name" groups members.
# Number "-" where the device protocol fixes none (the premium set).
MESSAGES = """
UAppToMtr: ota_operation_request 1 OtaOpReq; deprecated_device_info_request 2 DeprecatedDevinfoReq;
  hand_info_req 3 GenericReq; factory_req 4 MtrFactoryOpReq; set_pid_param_temp 5 SetPidCmd
UMtrToApp: ota_resp 1 MtrOtaResp; sys_log 2 SysLog; device_info_feedback 3 DeprecatedDevInfoFeedback;
  factory_resp 4 FactoryResp; hand_info_resp 5 HandInfoResp
UMainToMtr: imu_cmd 1 ImuCmd; mtr_cmd 2 MtrCmd; led_cmd 3 LedCmd; bat_volt_req 4 GenericReq;
  go_hibernation 5 GenericReq; hand_type_req 6 GenericReq; button_req 7 GenericReq;
  motor_movement_req 8 GenericReq; finger_status_req 9 GenericReq; rs485_cfg_req 10 GenericReq;
  rs485_cfg 11 Rs485Config; still_current_limit_req 12 GenericReq; still_current_limit 13 TotalStillCurrentLimit
UMtrToMain: imu_data 1 ImuData; motor_feedback 2 MtrFeedback; button_event 3 ButtonEvent;
  bat_volt_resp 4 BatVoltResp; hand_type_resp 5 HandTypeResp; movement_resp 8 MtrMovementResp;
  rs485_cfg_resp 10 Rs485Config; still_current_limit 12 TotalStillCurrentLimit
OtaOpReq: cmd_code 1 enum:OtaCmd; firmware_data 2 FirmwareData; firmware_info 3 FirmwareInfo
FirmwareData: offset 1 uint32; data 2 bytes
FirmwareInfo: ota_version 1 uint32; image_size 2 uint32; crc32 3 uint32
DeprecatedDevinfoReq: req_fw_version 1 bool; req_fw_detail 2 bool; req_battery_level 3 bool;
  req_finger_fault_status 4 bool
MtrFactoryOpReq: operation_key 1 string; set_sn 2 string; set_bat_profile 3 BatProfile;
  set_hand_defs_vars 4 HandDefsVars; set_pid_param_perm 5 rep SetPidCmd;
  set_force_control_paras 6 ForceControl; get_build_info 126 bool; set_debug_level 127 uint32
MtrCmd: ctrl_mode 1 enum:MotorCtrlMode; expect_status 2 FingerStatus; sample_rate 3 enum:SubscribeRate;
  lock_fingers 4 bool
LedCmd: set_mode 1 enum:LedModeCode; set_color 2 enum:LedColorCode
MtrFeedback: current_finger_status 1 rep FingerStatus; seq_num 2 uint32; sample_rate 3 enum:SubscribeRate;
  expected_finger_status 4 FingerStatus; fingers_locked 5 bool
ButtonEvent: press_status 1 enum:PressStatus; timestamp 2 uint32
BatVoltResp: bat_volt 1 float
HandTypeResp: hand_type 1 enum:HandType
MtrMovementResp: motor_movement 6 rep enum:MotorMovementState
FingerStatus: positions 1 bytes; speeds 2 bytes; currents 3 bytes; pwms 4 bytes
MtrOtaResp: cmd_code 1 enum:OtaCmd; cmd_status 2 enum:OtaCmdStatus; cmd_extra_info 3 ExtraInfo
ExtraInfo: oneof:extra next_offset_expected 1 uint32; oneof:extra firmware_info_errcode 2 enum:FwInfoErrcode
SysLog: time_stamp 1 uint32; line_num 2 uint32; file_name 3 string; message 4 string
DeprecatedDevInfoFeedback: build_info 1 DeprecatedDevInfoFeedback.BuildInfo; fw_version 2 string;
  bat_volt 3 float; finger_fault 4 DeprecatedDevInfoFeedback.FingerFault;
  hand_type 5 enum:DeprecatedDevInfoFeedback.HandType
DeprecatedDevInfoFeedback.BuildInfo: build_date 1 string; build_time 2 string; build_project 3 string;
  git_branch 4 string; git_commit_hash 5 string; build_tag 6 enum:DeprecatedDevInfoFeedback.BuildTag
DeprecatedDevInfoFeedback.FingerFault: finger_fault_status 1 rep enum:DeprecatedFingerFaultStatus
FactoryResp: set_sn 1 enum:FactoryOpResult; set_bat_profile 2 enum:FactoryOpResult;
  set_hand_defs_vars 3 enum:FactoryOpResult; set_pid_param_perm 4 enum:FactoryOpResult;
  set_force_control_paras 5 enum:FactoryOpResult; build_info 126 BuildInfo;
  change_debug_level 127 enum:FactoryOpResult
HandInfoResp: board_sn 1 string; fw_version 2 string; bat_volt 3 float; finger_fault 4 FingerFault;
  hand_defs_vars 5 HandDefsVars; force_control_paras 6 ForceControl
FingerFault: finger_fault_status 1 rep enum:FingerFaultStatus

GenericReq: req 1 bool
BatProfile: nominal_volt_mv 1 uint32; critical_volt_mv 2 uint32; max_current_m_a 3 uint32
HandConfig: gesture_to_locked 3 int32; locked_to_status_before 4 int32
Rs485Config: id 1 uint32; baudrate 2 uint32
TrainingParamStd: classifier_param 1 ClassifierParamStd; trigger_array 2 TriggerArrayStd;
  grip_config 3 GripConfigStd; electrode_mode 4 enum:ElectrodeMode; filter_config 5 FilterConfigStd;
  lr_param 6 LrParamStd
ClassifierParamStd: trigger_threshold 1 float; pulse_time 2 float; normalize_threshold 3 float;
  confirm_time 4 float
TriggerArrayStd: num 1 uint32; array 2 bytes
GripConfigStd: index 1 uint32; grip 2 Grip; led_color 3 enum:LedColorCode
Grip: start_position 1 bytes; speed_direction 2 bytes; forward_priority 3 bytes; end_position 4 bytes;
  backward_priority 5 bytes
FilterConfigStd: bp_low 1 float; bp_high 2 float; notch_freq 3 float
LrParamStd: class_1_intercept 1 float; class_1_coef_ch1 2 float; class_1_coef_ch2 3 float;
  class_2_intercept 4 float; class_2_coef_ch1 5 float; class_2_coef_ch2 6 float;
  class_3_intercept 7 float; class_3_coef_ch1 8 float; class_3_coef_ch2 9 float;
  class_4_intercept 10 float; class_4_coef_ch1 11 float; class_4_coef_ch2 12 float
ModeConfig: copy_msg_to_app 1 bool; app_takeover_control 2 bool
ImuCmd: set_acc_sr 1 enum:AccSr; set_gyro_sr 2 enum:GyroSr; subscribe_data 3 enum:ImuSubscription
HandDefsVars: finger_attr 1 FingerAttributesDef; motor_gears 2 MotorGearsDef; pwm_limits 3 PwmLitmits;
  hand_type 4 enum:HandType; battery_profile 5 BatProfile
FingerAttributesDef: mtr_rotate_speed_max 1 rep uint32; phy_mvmnt_deg_max 2 bytes; spr_add_deg 3 bytes;
  fin_2_mtr_map 4 bytes; worm_gear_ratio 5 uint32
MotorGearsDef: encoder_line 1 uint32; encoder_prsc 2 uint32; gearbox_ratio 3 uint32;
  nominal_cur_frac 4 uint32; no_load_m_a_min 5 int32; no_load_m_a_max 6 int32;
  moving_cur_m_a_min 7 int32; stall_trig_cur_m_a 8 int32; mtr_heat_bal_cur_m_a2 9 uint32;
  heat_acc_max_m_a2 10 uint32; motor_stall_cur_vs_pwms 11 rep uint32
PwmLitmits: limit_zone_pwm_max 1 bytes; homing_forward_pwm 2 bytes; all_time_pwm_max 3 bytes
VibrationConfig: ctrl 1 enum:VibrationCtrl; low_strength_short 2 VibrationItem;
  low_strength_long 3 VibrationItem; high_strength_short 4 VibrationItem; high_strength_long 5 VibrationItem
VibrationItem: pwm_period_usec 1 uint32; pwm_pulse_usec 2 uint32; duration_msec 3 uint32
ImuData: acc_data 1 AccData; gyro_data 2 GyroData; euler_angle 3 EulerAngle; d6d 4 uint32;
  temperature 5 uint32
AccData: seq_num 1 uint32; sample_rate 2 enum:AccSr; acc_raw 3 bytes
GyroData: seq_num 1 uint32; sample_rate 2 enum:GyroSr; gyro_raw 3 bytes
EulerAngle: seq_num 1 uint32; sample_rate 2 enum:GyroSr; euler_raw 3 bytes
ForceControl: force_level 1 enum:ForceLevel; pwm_limit_force_small 2 rep int32;
  pwm_limit_force_normal 3 rep int32; pwm_limit_force_full 4 rep int32;
  stall_current_force_small 5 rep int32; stall_current_force_normal 6 rep int32;
  stall_current_force_full 7 rep int32
TotalStillCurrentLimit: limit_m_a 1 uint32
BuildInfo: timestamp 1 uint64; project_name 2 string; git_branch_name 3 string; git_commit_hash 4 string;
  is_debug 5 bool; build_dirty 6 bool
SetPidCmd: type 1 enum:PidType; finger_id 2 enum:FingerId; pid_param 3 PidParam
PidParam: kp 1 float; ki 2 float; kd 3 float

UAppToMainStd: dev_info_req 1 GenericReq; mainboard_status 2 GenericReq; training_param_req 3 GenericReq;
  training_param_write 4 TrainingParamStd; imu_config 5 ImuCmd; emg_config 6 EmgCmd;
  mode_config 7 ModeConfig; factory_req 8 MainFactoryOpReq; hand_config_req 9 GenericReq;
  hand_config 10 HandConfig; message_id 11 uint32; vibration_config_req 12 GenericReq;
  vibration_config 13 VibrationConfig; vibration_debug_req 14 VibrationDebugReq
UMainToAppStd: factory_resp 1 MainFactoryResp; emg_data 2 EmgData; imu_data 3 ImuData;
  training_param_resp 4 TrainingParamStd; mainboard_status 5 MainStatus; mainboard_info 6 MainInfoResp;
  message_id 7 uint32; hand_config 9 HandConfig; vibration_config 10 VibrationConfig
UAppToMainPrem: dev_info_req - GenericReq; factory_req - MainFactoryOpReq; mainboard_status - GenericReq;
  mode_config - ModeConfig; imu_config - ImuCmd; emg_config - EmgCmd; gesture_config - GestureConfig;
  model_config - ModelConfig; pi_ota - DataTransfer; message_id - uint32; ota_reset_main - OtaResetMain
UMainToAppPrem: mainboard_info - MainInfoResp; factory_resp - MainFactoryResp; mainboard_status - MainStatus;
  imu_data - ImuData; emg_data - EmgData; gesture_cfg_resp - GestureConfigResp;
  model_cfg_resp - ModelConfigResp; pi_ota_resp - DataTransferResp; message_id - uint32
EmgCmd: channels 1 uint32; sample_rate 2 enum:EmgSr; subscribe_data 3 enum:EmgDataMode
MainFactoryOpReq: operation_key 1 string; mac_address 2 bytes; board_sn 3 string; burn_in_test 4 bool;
  req_build_info 5 bool
VibrationDebugReq: ctrl 1 enum:VibrationCtrl; motor_cfg0 2 rep VibrationItem; motor_cfg1 3 rep VibrationItem
MainFactoryResp: sn_write 1 enum:FactoryOpResult; mac_write 2 enum:FactoryOpResult;
  burn_in_test 3 enum:FactoryOpResult; build_info 4 BuildInfo
EmgData: seq_num 1 uint32; sample_rate 2 enum:EmgSr; data_type 3 enum:EmgDataType; channels 4 uint32;
  channel_data 5 rep ChannelData
ChannelData: data 1 bytes
MainStatus: mode_config_resp 1 ModeConfig
MainInfoResp: device_name 1 string; board_sn 2 string; mac 3 string; firmware_version 4 string;
  platform 5 enum:MainPlatform
GestureConfig: cmd - enum:GestureCmd
ModelConfig: model_command - enum:ModelCommand; model_id - string; model_transfer - DataTransfer;
  model_param - ModelParam; model_description - string
ModelParam: classify_to_gesture - int32; gesture_to_classify - int32; gesture_to_locked - int32;
  locked_to_status_before - int32; intuitive_run_n_times - int32; intuitive_result_queue_size - int32;
  intuitive_result_threshold - int32; intuitive_max_speed - int32; intuitive_quantize_threshold - float;
  intuitive_poll_period_ms - int32; gesture_poll_period_ms - int32
DataTransfer: info - DataInfo; data - Data
DataInfo: size - int32; md5 - string; info - string
Data: offset - int32; data - bytes
OtaResetMain: type - enum:ResetTarget; delay_ms - uint32
GestureConfigResp: gestures - rep Gesture; motor_control_state - enum:MotorControlState
Gesture: gesture - rep int32
ModelConfigResp: model_command - enum:ModelCommand; config_resp - enum:ConfigResult;
  model_info - rep ModelInfo; model_transfer_resp - DataTransferResp; model_param - ModelParam
ModelInfo: id - string; description - string
DataTransferResp: info_resp - enum:ConfigResult; transfer_resp - TransferResp
TransferResp: transfer_completed - bool; expected_offset - int32; error_code - enum:TransferError
"""

# The escaped label of the fields named `type` ("r#type").
LABELS = {("SetPidCmd", "type"): "r#type", ("OtaResetMain", "type"): "r#type"}

# Enums: "Name: number PROTO_NAME DebugName; ..."; "-" where the device protocol fixes no proto name.
ENUMS = """
OtaCmd: 0 OTACMD_UNUSED OtacmdUnused; 1 OTACMD_ENTER_OTA OtacmdEnterOta; 2 OTACMD_SEND_FW_INFO OtacmdSendFwInfo;
  3 OTACMD_SEND_FW_DATA OtacmdSendFwData; 7 OTACMD_SYS_REBOOT OtacmdSysReboot
OtaCmdStatus: 0 UNUSED Unused; 1 OK_ENTER_OTA_PREP OkEnterOtaPrep; 2 OK_REBOOT_EXECUTED OkRebootExecuted;
  3 OK_OTA_STARTED OkOtaStarted; 4 OK_FW_INFO OkFwInfo; 5 OK_FW_DATA_ACCEPTED OkFwDataAccepted;
  6 OK_FW_UPDATED OkFwUpdated; 7 ERR_STEP ErrStep; 8 ERR_PARAMETER ErrParameter;
  9 ERR_FW_INFO_WRONG ErrFwInfoWrong; 10 ERR_FW_DATA_OFFSET ErrFwDataOffset;
  11 ERR_FW_CRC_CHECK ErrFwCrcCheck; 12 ERR_REBOOT_REFUSED ErrRebootRefused;
  13 FATAL_OTA_DISABLED FatalOtaDisabled; 14 ERR_OTA_TRANSMIT_TIMEOUT ErrOtaTransmitTimeout;
  127 ERR_UNKNOWN ErrUnknown
FwInfoErrcode: 0 UNUSED Unused; 1 FW_SIZE FwSize; 2 FORMAT Format; 3 FW_CRC FwCrc; 4 BAD_TABLE BadTable
MotorCtrlMode: 0 UNUSED Unused; 1 POSITION Position; 2 SPEED Speed; 3 CURRENT Current; 4 DIRECT_PWM DirectPwm;
  5 TRAJECTORY_POSITION TrajectoryPosition; 6 TRAJECTORY_SPEED TrajectorySpeed;
  7 CASCADING_THREE_LOOP CascadingThreeLoop; 127 SUBSCRIBE Subscribe
SubscribeRate: 0 RATE_UNUSED RateUnused; 1 RATE_1MS Rate1ms; 2 RATE_2MS Rate2ms; 5 RATE_5MS Rate5ms;
  10 RATE_10MS Rate10ms; 20 RATE_20MS Rate20ms; 50 RATE_50MS Rate50ms; 100 RATE_100MS Rate100ms;
  200 RATE_200MS Rate200ms; 500 RATE_500MS Rate500ms; 1000 RATE_1000MS Rate1000ms;
  16382 UPON_EVENT UponEvent; 16383 RATE_OFF RateOff
LedModeCode: 0 LED_MODE_UNUSED Unused; 1 LED_MODE_SHUTDOWN Shutdown; 2 LED_MODE_KEEP Keep;
  3 LED_MODE_BLINK Blink; 4 LED_MODE_ONE_SHOT OneShot; 5 LED_MODE_BLINK0_5HZ Blink05hz;
  6 LED_MODE_BLINK2HZ Blink2hz
LedColorCode: 0 LED_COLOR_UNCHANGED Unchanged; 1 LED_COLOR_R R; 2 LED_COLOR_G G; 3 LED_COLOR_RG Rg;
  4 LED_COLOR_B B; 5 LED_COLOR_RB Rb; 6 LED_COLOR_GB Gb; 7 LED_COLOR_RGB Rgb
PressStatus: 0 UNUSED Unused; 1 PRESSING Pressing; 2 NOT_PRESSING NotPressing
MotorMovementState: 0 IDLE Idle; 1 NORMAL Normal; 2 PROTECTED_ZONE ProtectedZone; 3 STALL Stall
AccSr: 0 ACC_SR_UNUSED Unused; 16 ACC_SR_12_5 AccSr125; 32 ACC_SR_26 AccSr26; 48 ACC_SR_52 AccSr52;
  64 ACC_SR_104 AccSr104; 80 ACC_SR_208 AccSr208; 96 ACC_SR_416 AccSr416; 112 ACC_SR_833 AccSr833;
  128 ACC_SR_1666 AccSr1666; 144 ACC_SR_3332 AccSr3332; 160 ACC_SR_6664 AccSr6664;
  240 ACC_POWER_DOWN AccPowerDown
GyroSr: 0 GYRO_SR_UNUSED Unused; 16 GYRO_SR_12_5 GyroSr125; 32 GYRO_SR_26 GyroSr26; 48 GYRO_SR_52 GyroSr52;
  64 GYRO_SR_104 GyroSr104; 80 GYRO_SR_208 GyroSr208; 96 GYRO_SR_416 GyroSr416; 112 GYRO_SR_833 GyroSr833;
  128 GYRO_SR_1666 GyroSr1666; 240 GYRO_POWER_DOWN GyroPowerDown
ImuSubscription: 0 UNUSED Unused; 1 OFF Off; 2 ACC Acc; 3 GYRO Gyro; 4 ACC_GYRO AccGyro;
  5 EULER_ANGLE EulerAngle; 6 D6D D6d
ElectrodeMode: 0 UNUSED Unused; 1 SINGLE Single; 2 DUAL Dual
HandType: 0 HANDTYPE_UNUSED HandtypeUnused; 1 REGULAR_RIGHT RegularRight; 2 REGULAR_LEFT RegularLeft;
  3 MINI_RIGHT MiniRight; 4 MINI_LEFT MiniLeft
ForceLevel: 0 FORCE_LEVEL_UNUSED Unused; 1 FORCE_LEVEL_SMALL Small; 2 FORCE_LEVEL_NORMAL Normal;
  3 FORCE_LEVEL_FULL Full
VibrationCtrl: 0 UNUSED Unused; 1 ENABLE Enable; 2 DISABLE Disable
PidType: 0 UNUSED Unused; 1 POSITION Position; 2 SPEED Speed; 3 CURRENT Current
FingerId: 0 FINGERID_UNUSED FingeridUnused; 1 FINGERID_THUMB FingeridThumb; 2 FINGERID_THUMB_AUX FingeridThumbAux;
  3 FINGERID_INDEX FingeridIndex; 4 FINGERID_MIDDLE FingeridMiddle; 5 FINGERID_RING FingeridRing;
  6 FINGERID_PINKY FingeridPinky
FingerFaultStatus: 0 UNUSED Unused; 1 MOTOR_ERR MotorErr; 2 ENCODER_ERR EncoderErr;
  3 MOTOR_GEARBOX_ABNORMAL MotorGearboxAbnormal; 4 NO_WORM_GEAR NoWormGear; 127 NO_FAULT_DETECTED NoFaultDetected
DeprecatedFingerFaultStatus: 0 NO_FAULT NoFault; 1 MOTOR_ERR MotorErr; 2 ENCODER_ERR EncoderErr;
  3 MOTOR_GEARBOX_ABNORMAL MotorGearboxAbnormal; 4 NO_WORM_GEAR NoWormGear
DeprecatedDevInfoFeedback.HandType: 0 NOT_DEFINED NotDefined; 1 REGULAR_RIGHT RegularRight;
  2 REGULAR_LEFT RegularLeft; 3 MINI_RIGHT MiniRight; 4 MINI_LEFT MiniLeft
DeprecatedDevInfoFeedback.BuildTag: 0 INVALID_BUILD InvalidBuild; 1 DEBUG Debug; 2 RELEASE Release
FactoryOpResult: 0 FACTORY_OP_UNUSED FactoryOpUnused; 1 FACTORY_OP_OK FactoryOpOk;
  2 FACTORY_OP_PRIVILEDGE_DENIED FactoryOpPriviledgeDenied; 3 FACTORY_OP_FORMAT_ERROR FactoryOpFormatError;
  4 FACTORY_OP_OPERATION_FAIL FactoryOpOperationFail
EmgSr: 0 EMG_SR_UNUSED Unused; 1 EMG_SR_125 EmgSr125; 2 EMG_SR_250 EmgSr250; 3 EMG_SR_500 EmgSr500;
  4 EMG_SR_1000 EmgSr1000; 5 EMG_SR_2000 EmgSr2000; 6 EMG_SR_4000 EmgSr4000; 127 EMG_POWER_DOWN EmgPowerDown
EmgDataMode: 0 UNUSED Unused; 1 EMG_RAW EmgRaw; 2 EMG_RMS EmgRms; 3 STOP Stop
EmgDataType: 0 UNUSED Unused; 1 EMG Emg; 2 RMS Rms
MainPlatform: 0 MAIN_PLATFORM_UNUSED Unused; 1 MAIN_PLATFORM_RPI_L RpiL; 2 MAIN_PLATFORM_C404_L C404L;
  3 MAIN_PLATFORM_STM32F405_F Stm32f405F
GestureCmd: 0 UNUSED Unused; 1 GESTURE Gesture; 2 STOP Stop
ModelCommand: 0 ADD_MODEL AddModel; 1 DELETE_MODEL DeleteModel; 2 GET_MODELS GetModels;
  3 SET_DEFAULT_MODEL SetDefaultModel; 4 GET_MODEL_PARAMS GetModelParams; 5 SET_MODEL_PARAMS SetModelParams
ResetTarget: 0 UNUSED Unused; 1 LINK Link; 2 DEVICE Device
MotorControlState: 0 UNUSED Unused; 1 RUNNING Running; 2 LOCKED Locked; 3 SWITCHING_GESTURE SwitchingGesture
ConfigResult: 0 - Success; 1 ERROR Error
TransferError: 0 - ErrorUnknown
"""

# Where the two descriptions name an enum type differently (enum type names reach no output),
# the schema uses the name of the first description; this maps the names used above to the schema's.
ENUM_NAMES = {
    "MotorCtrlMode": "CtrlMode",
    "SubscribeRate": "MotorSampleRate",
    "MotorMovementState": "MotorMovement",
    "ImuSubscription": "ImuSubscribe",
    "ForceLevel": "ForceLevelCode",
    "FingerId": "FingerIdCode",
    "EmgDataMode": "EmgSubscription",
    "ResetTarget": "OtaResetType",
    "DeprecatedFingerFaultStatus": "DeprecatedDevInfoFeedback.FaultStatus",
}


def parse_messages(text):
    out = {}
    for entry in _entries(text):
        name, body = entry.split(":", 1)
        fields = []
        for item in body.split(";"):
            words = item.split()
            oneof = None
            if words[0].startswith("oneof:"):
                oneof = words.pop(0)[len("oneof:"):]
            fname, number = words[0], words[1]
            repeated = words[2] == "rep"
            kind = words[3] if repeated else words[2]
            if kind.startswith("enum:"):
                kind = "enum:" + ENUM_NAMES.get(kind[5:], kind[5:])
            label = "repeated" if repeated else ("oneof:" + oneof if oneof else
                                                 "singular" if kind in SCALARS or kind.startswith("enum:")
                                                 else "optional")
            fields.append((fname, None if number == "-" else int(number), kind, label,
                           LABELS.get((name.strip(), fname), fname)))
        out[name.strip()] = fields
    return out


def _entries(text):
    """Splits the tables into entries: a line that does not start with a blank begins one."""
    entries, current = [], None
    for line in text.split("\n"):
        if not line.strip():
            continue
        if line.startswith(" "):
            current += " " + line.strip()
        else:
            if current:
                entries.append(current)
            current = line.strip()
    if current:
        entries.append(current)
    return entries


def parse_enums(text):
    out = {}
    for entry in _entries(text):
        name, body = entry.split(":", 1)
        values = []
        for item in body.split(";"):
            number, proto, debug = item.split()
            values.append((int(number), None if proto == "-" else proto, debug))
        out[ENUM_NAMES.get(name.strip(), name.strip())] = values
    return out


SCALARS = {"uint32", "int32", "uint64", "bool", "float", "string", "bytes"}


def qualified(obj):
    parts = [obj.name]
    parent = obj.parent
    while parent is not None:
        parts.append(parent.name)
        parent = parent.parent
    return ".".join(reversed(parts))


@pytest.fixture(scope="module")
def schema():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "-I" + SCHEMAS, "--include_imports", "--descriptor_set_out=" + out,
                        os.path.join(SCHEMAS, "orvik_proto.proto")], check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    return protogen_model.load_schema(fds, "orvik_proto.proto")


def actual_messages(schema):
    out = {}
    for m in schema.messages:
        fields = []
        for f in m.fields:
            if f.kind == "enum":
                kind = "enum:" + qualified(f.enum)
            elif f.kind == "message":
                kind = qualified(f.message)
            else:
                kind = f.kind
            if f.oneof is not None:
                label = "oneof:" + f.oneof.name
            elif f.repeated:
                label = "repeated"
            elif f.kind == "message":
                label = "optional"
            else:
                label = "singular"
            fields.append((f.name, f.number, kind, label, f.label))
        out[qualified(m)] = fields
    return out


def test_transcriptions_parse():
    messages = parse_messages(MESSAGES)
    enums = parse_enums(ENUMS)
    assert len(messages) == 79
    assert len(enums) == 33


def test_every_message_and_field_matches(schema):
    expected = parse_messages(MESSAGES)
    actual = actual_messages(schema)
    assert sorted(actual) == sorted(expected)
    for name, fields in expected.items():
        got = actual[name]
        # Declaration order, names, kinds, labels and debug labels are fixed for every message.
        assert [(f[0], f[2], f[3], f[4]) for f in got] == [(f[0], f[2], f[3], f[4]) for f in fields], name
        # Numbers wherever the device protocol fixes them.
        for g, e in zip(got, fields):
            if e[1] is not None:
                assert g[1] == e[1], f"{name}.{e[0]}"


def test_premium_numbers_are_distinct_and_in_declaration_order(schema):
    expected = parse_messages(MESSAGES)
    actual = actual_messages(schema)
    for name, fields in expected.items():
        if any(f[1] is None for f in fields):
            assert [f[1] for f in actual[name]] == list(range(1, len(fields) + 1)), name


def test_every_enum_matches(schema):
    expected = parse_enums(ENUMS)
    actual = {qualified(e): [(v.number, v.name, v.debug_name) for v in e.values] for e in schema.enums}
    assert sorted(actual) == sorted(expected)
    for name, values in expected.items():
        got = actual[name]
        assert [(v[0], v[2]) for v in got] == [(v[0], v[2]) for v in values], name
        for g, e in zip(got, values):
            if e[1] is not None:
                assert g[1] == e[1], f"{name} {e[0]}"


def test_roots_are_the_eight_link_messages(schema):
    assert sorted(m.name for m in schema.roots) == sorted([
        "UAppToMtr", "UMtrToApp", "UMainToMtr", "UMtrToMain",
        "UAppToMainStd", "UMainToAppStd", "UAppToMainPrem", "UMainToAppPrem"])


@pytest.mark.parametrize("name, expected", [
    ("ACC_SR_12_5", "AccSr125"),
    ("LED_MODE_BLINK0_5HZ", "LedModeBlink05hz"),
    ("MAIN_PLATFORM_STM32F405_F", "MainPlatformStm32f405F"),
    ("D6D", "D6d"),
    ("RATE_1000MS", "Rate1000ms"),
    ("next_offset_expected", "NextOffsetExpected"),
    ("firmware_info_errcode", "FirmwareInfoErrcode"),
    ("HTTPServer", "HttpServer"),
    ("fooBar", "FooBar"),
    ("NONE", "None"),
])
def test_upper_camel_matches_heck(name, expected):
    assert protogen_model.upper_camel(name) == expected
