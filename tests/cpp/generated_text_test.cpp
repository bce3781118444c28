// Debug text of the generated messages: the layouts of every kind, the plain, pretty and hex forms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "generated/orvik_proto.hpp"
#include "generated/tutel_proto.hpp"
#include "wire/text.hpp"

namespace {

namespace op = vexa::orvik_proto;
namespace tp = vexa::tutel_proto;
using vexa::wire::DebugOptions;

// Takes the enumeration type from the field itself, so a case can store a bare number without
// spelling that type. The number need not have an enumerator: cases below pass 9, -3 and 144 to
// reach the fallback that prints the number.
template <class E>
void set_enum(E& field, int value) {
  field = static_cast<E>(value);
}

// One row of the table. A row holds a recipe rather than a finished text: the message is built,
// filled and rendered when the test body calls `render`, so a failure there belongs to that row's
// own test.
struct DebugCase {
  // Shown by `PrintTo` as the parameter's value. It may hold spaces and punctuation because the
  // test's own name is made from the row's index instead.
  const char* name;
  std::function<std::string()> render;
  // The complete text, compared by content with the std::string from `render`, so a field added to
  // a message or moved within it changes every row that prints that message.
  const char* expected;
};

// M has to be named at the call, since it cannot be deduced from a lambda. Naming it also fixes
// what `auto&` means in the generic lambdas: converting to std::function<void(M&)> makes their
// argument an M&.
template <class M>
std::function<std::string()> text_of(std::function<void(M&)> fill, DebugOptions options = {}) {
  // Captures by copy because both are parameters of `text_of`, gone by the time the table's row is
  // rendered. Capturing by reference would leave them dangling.
  return [fill, options] {
    // A new message for each call, so no row sees another's values and whatever `fill` leaves
    // alone shows its default.
    M m;
    fill(m);
    return m.debug_text(options);
  };
}

// clang-format off
const DebugCase kMessageCases[] = {
    {"all fourteen fields of a default UAppToMainStd", text_of<op::UAppToMainStd>([](auto&) {}),
     "UAppToMainStd { dev_info_req: None, mainboard_status: None, training_param_req: None, "
     "training_param_write: None, imu_config: None, emg_config: None, mode_config: None, factory_req: None, "
     "hand_config_req: None, hand_config: None, message_id: 0, vibration_config_req: None, "
     "vibration_config: None, vibration_debug_req: None }"},
    {"main-board status with a mode config", text_of<op::UMainToAppStd>([](auto& m) {
       // Each `emplace()` makes an optional message present and returns a reference to it, which
       // lets the chain go two levels down. Only one bool is set; its neighbour must still print,
       // as false.
       m.mainboard_status.emplace().mode_config_resp.emplace().copy_msg_to_app = true;
       m.message_id = 12;
     }),
     "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
     "mainboard_status: Some(MainStatus { mode_config_resp: Some(ModeConfig { copy_msg_to_app: true, "
     "app_takeover_control: false }) }), mainboard_info: None, message_id: 12, hand_config: None, "
     "vibration_config: None }"},
    {"nested messages and enums", text_of<op::TrainingParamStd>([](auto& m) {
       // A reference into the optional, so the writes below land in `m`. The field `grip` inside
       // it is left unset and prints as None.
       auto& grip = m.grip_config.emplace();
       grip.index = 1;
       // Prints as the bare name Rg. A plain enum field gets no Some around it, unlike the
       // optional `grip_config` that holds it.
       set_enum(grip.led_color, 3);
       set_enum(m.electrode_mode, 2);
     }),
     "TrainingParamStd { classifier_param: None, trigger_array: None, grip_config: Some(GripConfigStd { "
     "index: 1, grip: None, led_color: Rg }), electrode_mode: Dual, filter_config: None, lr_param: None }"},
    {"present but empty ModeConfig", text_of<op::MainStatus>([](auto& m) { m.mode_config_resp.emplace(); }),
     "MainStatus { mode_config_resp: Some(ModeConfig { copy_msg_to_app: false, app_takeover_control: false }) }"},
    {"absent ModeConfig", text_of<op::MainStatus>([](auto&) {}), "MainStatus { mode_config_resp: None }"},
    {"sparse enum: 127 is named", text_of<op::EmgData>([](auto& m) { set_enum(m.sample_rate, 127); }),
     "EmgData { seq_num: 0, sample_rate: EmgPowerDown, data_type: Unused, channels: 0, channel_data: [] }"},
    {"sparse enum: 9 is a number, so is -3", text_of<op::EmgData>([](auto& m) {
       // A gap in a sparse enumeration: the previous case shows 127 has a name, while 9, though
       // smaller, has none and prints as digits. The -3 below checks that the sign survives the
       // fallback.
       set_enum(m.sample_rate, 9);
       set_enum(m.data_type, -3);
     }),
     "EmgData { seq_num: 0, sample_rate: 9, data_type: -3, channels: 0, channel_data: [] }"},
    {"bytes empty and 0, 26, 255", text_of<op::MainFactoryOpReq>([](auto& m) { m.mac_address = {0, 26, 255}; }),
     "MainFactoryOpReq { operation_key: \"\", mac_address: [0, 26, 255], board_sn: \"\", burn_in_test: false, "
     "req_build_info: false }"},
    {"string escapes and an accented letter", text_of<op::MainFactoryOpReq>([](auto& m) {
       // Three characters: a quote, a backslash and a line feed. Each is printed as a
       // two-character escape, so six characters stand between the quotes; the expected literal
       // looks longer because C++ escapes them once more.
       m.operation_key = "\"\\\n";
       m.board_sn = "caf\xC3\xA9";
     }),
     "MainFactoryOpReq { operation_key: \"\\\"\\\\\\n\", mac_address: [], board_sn: \"caf\xC3\xA9\", "
     "burn_in_test: false, req_build_info: false }"},
    {"escaped label of a field named type", text_of<op::OtaResetMain>([](auto& m) { set_enum(m.type, 2); }),
     "OtaResetMain { r#type: Device, delay_ms: 0 }"},
    {"oneof set to the next expected offset", text_of<op::MtrOtaResp>([](auto& m) {
       // The setter both selects the member and stores its value. The text then nests three
       // layers: Some for the oneof being set, the member's name, and the value in parentheses.
       m.cmd_extra_info.emplace().extra.set_next_offset_expected(4096);
     }),
     "MtrOtaResp { cmd_code: OtacmdUnused, cmd_status: Unused, cmd_extra_info: Some(ExtraInfo { extra: "
     "Some(NextOffsetExpected(4096)) }) }"},
    {"oneof set to an enum member", text_of<op::ExtraInfo>([](auto& m) {
       // 99 has no enumerator, so the digits stand where the name would, still wrapped in the
       // member's name.
       m.extra.set_firmware_info_errcode(static_cast<op::FwInfoErrcode>(99));
     }),
     "ExtraInfo { extra: Some(FirmwareInfoErrcode(99)) }"},
    {"oneof with no member", text_of<op::ExtraInfo>([](auto&) {}), "ExtraInfo { extra: None }"},
    {"oneof member named by its debug name", text_of<op::ExtraInfo>([](auto& m) {
       m.extra.set_firmware_info_errcode(static_cast<op::FwInfoErrcode>(1));
     }),
     "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwSize)) }"},
    {"repeated messages without Some", text_of<op::VibrationDebugReq>([](auto& m) {
       // Filled by position: 100, 50 and 20 go to `pwm_period_usec`, `pwm_pulse_usec` and
       // `duration_msec`. Elements of a list cannot be absent, so they print without Some.
       m.motor_cfg0 = {op::VibrationItem{100, 50, 20}};
     }),
     "VibrationDebugReq { ctrl: Unused, motor_cfg0: [VibrationItem { pwm_period_usec: 100, pwm_pulse_usec: 50, "
     "duration_msec: 20 }], motor_cfg1: [] }"},
    {"array of Xyz", text_of<tp::MagCalibration>([](auto& m) { m.mag_soft_iron_correction = {tp::Xyz{1.0f, 0.0f, 0.0f}}; }),
     "MagCalibration { mag_local_field: None, mag_hard_iron_correction: None, "
     "mag_soft_iron_correction: [Xyz { x: 1.0, y: 0.0, z: 0.0 }] }"},
    {"one-field message inline", text_of<tp::FlexConfResp>([](auto& m) { set_enum(m.config.emplace().sample_rate, 3); }),
     "FlexConfResp { error: ConfigErrSuccess, config: Some(FlexConfig { sample_rate: SamplingRate50 }) }"},
    {"present GenericReq", text_of<op::UAppToMtr>([](auto& m) { m.hand_info_req.emplace().req = true; }),
     "UAppToMtr { ota_operation_request: None, deprecated_device_info_request: None, "
     "hand_info_req: Some(GenericReq { req: true }), factory_req: None, set_pid_param_temp: None }"},
    {"float field", text_of<op::FilterConfigStd>([](auto& m) { m.bp_low = 20.0f; }),
     "FilterConfigStd { bp_low: 20.0, bp_high: 0.0, notch_freq: 0.0 }"},
    {"the BuildInfo of the deprecated information", text_of<op::DeprecatedDevInfoFeedback>([](auto& m) {
       // This nested message prints as BuildInfo too, but its fields differ from those of
       // `op::BuildInfo` in the last case of the table.
       auto& b = m.build_info.emplace();
       b.git_branch = "main";
       set_enum(b.build_tag, 2);
       // `decltype` takes the type from the field, the same idea as `set_enum`.
       m.hand_type = static_cast<decltype(m.hand_type)>(1);
     }),
     "DeprecatedDevInfoFeedback { build_info: Some(BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", "
     "git_branch: \"main\", git_commit_hash: \"\", build_tag: Release }), fw_version: \"\", bat_volt: 0.0, "
     "finger_fault: None, hand_type: RegularRight }"},
    {"PpgConfig named", text_of<tp::PpgConfig>([](auto& m) {
       set_enum(m.ppg_mode, 3);
       set_enum(m.ppg_ur, 4);
     }),
     "PpgConfig { ppg_mode: Spo2, ppg_ur: PpgUr25 }"},
    {"PpgConfig unnamed, negative", text_of<tp::PpgConfig>([](auto& m) {
       // Neither 6 nor -1 has a name, and each field falls back to its number on its own.
       set_enum(m.ppg_mode, 6);
       set_enum(m.ppg_ur, -1);
     }),
     "PpgConfig { ppg_mode: 6, ppg_ur: -1 }"},
    {"every field of a default OtaData", text_of<tp::OtaData>([](auto&) {}),
     "OtaData { offset: 0, data: [], finished: false }"},
    {"ImuCalibration plain", text_of<tp::ImuCalibration>([](auto& m) {
       m.acc_correction = tp::Xyz{1.0f, 0.5f, -0.25f};
     }),
     "ImuCalibration { acc_correction: Some(Xyz { x: 1.0, y: 0.5, z: -0.25 }), gyro_correction: None }"},
    {"ImuCalibration pretty", text_of<tp::ImuCalibration>([](auto& m) { m.acc_correction = tp::Xyz{1.0f, 0.5f, -0.25f}; },
                                                           DebugOptions{.pretty = true}),
     "ImuCalibration {\n    acc_correction: Some(\n        Xyz {\n            x: 1.0,\n            y: 0.5,\n"
     "            z: -0.25,\n        },\n    ),\n    gyro_correction: None,\n}"},
    {"Xyz pretty", text_of<tp::Xyz>([](auto& m) {
       // `y` is left alone and must still get its line. The pretty form indents by four spaces and
       // puts a comma after the last field as well.
       m.x = 1.0f;
       m.z = -2.5f;
     }, DebugOptions{.pretty = true}),
     "Xyz {\n    x: 1.0,\n    y: 0.0,\n    z: -2.5,\n}"},
    {"pretty lists: bytes one per line, empty stays []", text_of<tp::AfeData>([](auto& m) {
       // Two byte strings, the second empty. The first opens over several lines with one byte on
       // each; the second stays as [] on a single line with its comma.
       m.channel_adc_value = {{1, 2}, {}};
     }, DebugOptions{.pretty = true}),
     "AfeData {\n    seq_num: 0,\n    lead_off_bits: 0,\n    channel_adc_value: [\n        [\n            1,\n"
     "            2,\n        ],\n        [],\n    ],\n}"},
    {"pretty oneof", text_of<op::ExtraInfo>([](auto& m) { m.extra.set_next_offset_expected(7); },
                                            DebugOptions{.pretty = true}),
     "ExtraInfo {\n    extra: Some(\n        NextOffsetExpected(\n            7,\n        ),\n    ),\n}"},
    {"repeated enum with an unnamed number", text_of<tp::PortStat>([](auto& m) {
       // The field of bits prints as an ordinary decimal number, while the list below mixes two
       // named values with 9, which shows that the fallback works element by element.
       m.port_connected_bits = 5;
       m.box_sensor_list = {static_cast<tp::BoxSensorType>(1), static_cast<tp::BoxSensorType>(3),
                            static_cast<tp::BoxSensorType>(9)};
     }),
     "PortStat { port_connected_bits: 5, box_sensor_list: [SensImu, SensHall, 9] }"},
    {"repeated bytes", text_of<tp::AfeData>([](auto& m) {
       m.seq_num = 2;
       m.channel_adc_value = {{1, 2}, {}};
     }),
     "AfeData { seq_num: 2, lead_off_bits: 0, channel_adc_value: [[1, 2], []] }"},
    {"bytes as numbers, string with a quote", text_of<tp::BleConfig>([](auto& m) {
       m.device_name = "M1\"";
       m.mac_address = {0, 255};
     }),
     "BleConfig { device_name: \"M1\\\"\", mac_address: [0, 255], pair_cmd: Unknown, pair_key: \"\" }"},
    {"GyroSr 16", text_of<op::GyroData>([](auto& m) { set_enum(m.sample_rate, 16); }),
     "GyroData { seq_num: 0, sample_rate: GyroSr125, gyro_raw: [] }"},
    {"GyroSr 240", text_of<op::GyroData>([](auto& m) { set_enum(m.sample_rate, 240); }),
     "GyroData { seq_num: 0, sample_rate: GyroPowerDown, gyro_raw: [] }"},
    {"GyroSr 144 has no name", text_of<op::GyroData>([](auto& m) { set_enum(m.sample_rate, 144); }),
     "GyroData { seq_num: 0, sample_rate: 144, gyro_raw: [] }"},
    {"finger faults of the hand information", text_of<op::FingerFault>([](auto& m) {
       // The next case uses the same three numbers on the other fault enumeration. Here 127 is
       // named NoFaultDetected; there it has no name and prints as 127, so the two must not share
       // a name table.
       m.finger_fault_status = {static_cast<op::FingerFaultStatus>(127), static_cast<op::FingerFaultStatus>(1),
                                static_cast<op::FingerFaultStatus>(5)};
     }),
     "FingerFault { finger_fault_status: [NoFaultDetected, MotorErr, 5] }"},
    {"finger faults of the deprecated information", text_of<op::DeprecatedDevInfoFeedback_FingerFault>([](auto& m) {
       using S = std::decay_t<decltype(m.finger_fault_status[0])>;
       // Indexing yields a reference type, so S is decayed first to give the plain enumeration for
       // the casts. The message still prints as FingerFault, without the outer name that its C++
       // type carries.
       m.finger_fault_status = {static_cast<S>(127), static_cast<S>(1), static_cast<S>(5)};
     }),
     "FingerFault { finger_fault_status: [127, MotorErr, 5] }"},
    {"int32 negative, uint32 largest", text_of<op::MotorGearsDef>([](auto& m) {
       // 2^32 - 1, the largest uint32. Passing through a signed 32-bit value on the way to text
       // would turn it into -1.
       m.encoder_line = 4294967295u;
       m.no_load_m_a_min = -5;
     }),
     "MotorGearsDef { encoder_line: 4294967295, encoder_prsc: 0, gearbox_ratio: 0, nominal_cur_frac: 0, "
     "no_load_m_a_min: -5, no_load_m_a_max: 0, moving_cur_m_a_min: 0, stall_trig_cur_m_a: 0, "
     "mtr_heat_bal_cur_m_a2: 0, heat_acc_max_m_a2: 0, motor_stall_cur_vs_pwms: [] }"},
    {"lower-case hex", text_of<tp::UsbInfo>([](auto& m) {
       // 4660 is 0x1234 and 43981 is 0xabcd. In the one-line form the digits come without a 0x
       // prefix.
       m.usb_pid = 4660;
       m.usb_vid = 43981;
     }, DebugOptions{.hex_lower = true}),
     "UsbInfo { usb_pid: 1234, usb_vid: abcd }"},
    {"upper-case hex", text_of<tp::UsbInfo>([](auto& m) { m.usb_vid = 43981; }, DebugOptions{.hex_upper = true}),
     "UsbInfo { usb_pid: 0, usb_vid: ABCD }"},
    {"lower-case hex wins over upper-case", text_of<tp::UsbInfo>([](auto& m) { m.usb_vid = 43981; },
                                                                DebugOptions{.hex_lower = true, .hex_upper = true}),
     "UsbInfo { usb_pid: 0, usb_vid: abcd }"},
    {"hex int32 -1 as its bit pattern, unnamed enum too", text_of<op::MotorGearsDef>([](auto& m) {
       // In two's complement a 32-bit -1 has all bits set, hence eight f digits and no minus sign.
       // Zero fields stay a single 0, so there is no padding to full width.
       m.no_load_m_a_min = -1;
       // The hex option reaches into lists: 255 prints as ff.
       m.motor_stall_cur_vs_pwms = {255};
     }, DebugOptions{.hex_lower = true}),
     "MotorGearsDef { encoder_line: 0, encoder_prsc: 0, gearbox_ratio: 0, nominal_cur_frac: 0, "
     "no_load_m_a_min: ffffffff, no_load_m_a_max: 0, moving_cur_m_a_min: 0, stall_trig_cur_m_a: 0, "
     "mtr_heat_bal_cur_m_a2: 0, heat_acc_max_m_a2: 0, motor_stall_cur_vs_pwms: [ff] }"},
    {"hex with the pretty form gains 0x", text_of<tp::UsbInfo>([](auto& m) { m.usb_pid = 4660; },
                                                              DebugOptions{.pretty = true, .hex_lower = true}),
     "UsbInfo {\n    usb_pid: 0x1234,\n    usb_vid: 0x0,\n}"},
    {"uint64 timestamp", text_of<op::BuildInfo>([](auto& m) { m.timestamp = 18446744073709551615ull; }),
     "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"\", "
     "git_commit_hash: \"\", is_debug: false, build_dirty: false }"},
};
// clang-format on

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

// Adds no state of its own; it only gives the test body access to its row through `GetParam()`.
class DebugMessage : public testing::TestWithParam<DebugCase> {};

TEST_P(DebugMessage, Renders) { EXPECT_EQ(GetParam().render(), GetParam().expected); }

// Names tests by position, case0, case1 and so on, because GoogleTest accepts only letters, digits
// and underscores there and the rows' names have spaces. Inserting a row renumbers all that
// follow, which matters to filters that use these names.
INSTANTIATE_TEST_SUITE_P(Table, DebugMessage, testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- floats ---------------------------------------------------------------------------------

struct FloatCase {
  float value;
  // Expected from `append_debug_float`, which has words for the special values: NaN, inf and -inf.
  const char* debug;
  // Expected from `append_json_float`. JSON has no NaN or infinity, so those three rows expect
  // null.
  const char* json;
};

const float kInf = std::numeric_limits<float>::infinity();

// The rows bracket where each layout changes to an exponent. Debug text keeps 0.0001 and
// 9999999000000000.0 plain but writes 1e-5 and 1e16. JSON keeps 0.000001 and 1234500000000.0 plain
// but writes 1.5e-7 and 1e13. Thus 1e13f differs between the two columns. Plain whole numbers end
// in .0, while an exponent form such as 1e16 does not.
const FloatCase kFloatCases[] = {
    {1.0f, "1.0", "1.0"},
    {0.1f, "0.1", "0.1"},
    {0.00001f, "1e-5", "0.00001"},
    {1e16f, "1e16", "1e16"},
    {0.0f, "0.0", "0.0"},
    {-0.0f, "-0.0", "-0.0"},
    {std::nanf(""), "NaN", "null"},
    {kInf, "inf", "null"},
    {-kInf, "-inf", "null"},
    {0.0001f, "0.0001", "0.0001"},
    {123.0f, "123.0", "123.0"},
    {9999999.0f, "9999999.0", "9999999.0"},
    {100.0f, "100.0", "100.0"},
    {123.25f, "123.25", "123.25"},
    {-2.25f, "-2.25", "-2.25"},
    {1.5e-5f, "1.5e-5", "0.000015"},
    {1.5e-7f, "1.5e-7", "1.5e-7"},
    {1e-7f, "1e-7", "1e-7"},
    {3.4028235e38f, "3.4028235e38", "3.4028235e38"},
    {1.25e20f, "1.25e20", "1.25e20"},
    {1e20f, "1e20", "1e20"},
    {1e13f, "10000000000000.0", "1e13"},
    {1e12f, "1000000000000.0", "1000000000000.0"},
    {1e14f, "100000000000000.0", "1e14"},
    {1.5e13f, "15000000000000.0", "1.5e13"},
    {1.2345e12f, "1234500000000.0", "1234500000000.0"},
    {0.001234f, "0.001234", "0.001234"},
    {0.000001f, "1e-6", "0.000001"},
    {0.0000012f, "1.2e-6", "0.0000012"},
    {1200.0f, "1200.0", "1200.0"},
    {12.34f, "12.34", "12.34"},
    {7.0f, "7.0", "7.0"},
    {12.25f, "12.25", "12.25"},
    {0.5f, "0.5", "0.5"},
    {1.234e20f, "1.234e20", "1.234e20"},
    {0.000012f, "1.2e-5", "0.000012"},
    {1e-45f, "1e-45", "1e-45"},
    {16777216.0f, "16777216.0", "16777216.0"},
    {9.999999e15f, "9999999000000000.0", "9.999999e15"},
    {0.3f, "0.3", "0.3"},
};

TEST(TextFloat, BothLayouts) {
  for (const auto& c : kFloatCases) {
    // Declared inside the loop because the functions append; strings kept across rows would pile
    // up earlier results.
    std::string debug, json;
    vexa::wire::append_debug_float(debug, c.value);
    vexa::wire::append_json_float(json, c.value);
    // Compares text, not floats. Comparing values could not tell -0.0 from 0.0 and would fail for
    // NaN, which equals nothing, itself included. EXPECT lets the loop go on, so one bad row does
    // not hide the rest.
    EXPECT_EQ(debug, c.debug) << "value " << c.value;
    EXPECT_EQ(json, c.json) << "value " << c.value;
  }
}

TEST(TextFloat, RepeatedFloatsInDebugText) {
  tp::AccData m;
  // The values whose text is easiest to get wrong, now as list elements: they must look just as
  // they do from `append_debug_float`.
  m.acc_correction_data = {0.0f, -0.0f, kInf, std::nanf(""), 1e-5f};
  EXPECT_EQ(
      m.debug_text(),
      "AccData { seq_num: 0, port: PortNone, acc_raw_data: [], acc_correction_data: [0.0, -0.0, inf, NaN, 1e-5] }");
}

// --- strings --------------------------------------------------------------------------------

struct StringCase {
  const char* name;
  // A std::string rather than a pointer, so that a row can hold a NUL: that row passes the length
  // 4 explicitly, since building from the bare literal would stop before the zero byte.
  std::string text;
  const char* expected;
};

const StringCase kDebugStringCases[] = {
    {"plain", "abc", "\"abc\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"tab, CR, LF, NUL", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
    {"other control characters", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
    {"single quote unchanged", "it's", "\"it's\""},
    {"printable non-ASCII unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {"combining mark", "e\xCC\x81", "\"e\\u{301}\""},
    {"no-break space and line separator", "\xC2\xA0\xE2\x80\xA8", "\"\\u{a0}\\u{2028}\""},
    {"format character (zero-width joiner)", "\xE2\x80\x8D", "\"\\u{200d}\""},
    {"private use and unassigned", "\xEE\x80\x80\xF0\x90\x90", "\"\\u{e000}\\x{f0}\\x{90}\\x{90}\""},
    {"unassigned code point", "\xCD\xB8", "\"\\u{378}\""},
    {"ASCII space unchanged", " ", "\" \""},
    {"bytes that are not UTF-8",
     "\xFF"
     "a\xC0\x80",
     "\"\\x{ff}a\\x{c0}\\x{80}\""},
};

TEST(TextString, DebugEscapes) {
  for (const auto& c : kDebugStringCases) {
    std::string out;
    vexa::wire::append_debug_string(out, c.text);
    // The row's name is streamed because all rows share one test, and the escaped text alone would
    // not say which row failed.
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Calls the overloads for a bare enumeration value, with no message around it. They follow the
// same rule as enum fields: the name if there is one, otherwise the signed number.
TEST(TextEnum, DebugTextOfAnEnumeration) {
  EXPECT_EQ(op::debug_text(static_cast<op::EmgSr>(4)), "EmgSr1000");
  EXPECT_EQ(op::debug_text(static_cast<op::MainPlatform>(1)), "RpiL");
  EXPECT_EQ(op::debug_text(static_cast<op::EmgSr>(-7)), "-7");
  // None here is the name of the enumerator with value 0; it only looks like the text of an absent
  // optional field.
  EXPECT_EQ(tp::debug_text(static_cast<tp::SamplingRate>(0)), "None");
}

TEST(TextWriter, DecodeErrorPair) {
  std::string out;
  vexa::wire::DebugWriter w(out);
  // Both arguments come out quoted inside parentheses. The writer was given `out` when it was
  // made, and the text is read from there while the writer still exists, so nothing may wait for
  // its destructor.
  w.pair("AlgoData", "hr");
  EXPECT_EQ(out, "(\"AlgoData\", \"hr\")");
}

}  // namespace
