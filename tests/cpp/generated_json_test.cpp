// JSON of the generated messages: left-out defaults, key names and order, value forms, the enum failure.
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

// Renders generated messages to JSON and compares the exact text, or the error when an enum holds
// an undeclared number. Most checks are rows of one table: json_of wraps a fill function into a
// renderer, outcome folds success and failure into one string, and the parameterised test compares
// that string. The remaining tests call serialize_json and the base64 and string writers directly,
// to show what is appended to the caller's text and what stays there after a failure. Enum fields
// are set by number through a cast, which lets a row store values that have no declared name.
template <class E>
void set_enum(E& field, int value) {
  field = static_cast<E>(value);
}

// JSON has no number for infinity or NaN, so the rows that use them expect null.
const float kInf = std::numeric_limits<float>::infinity();

// `expected` is the JSON text, or "!" followed by the error text.
struct JsonCase {
  // Printed when the row fails; the test's own name carries only the row's index.
  const char* name;
  // The std::function hides the message type, which lets rows for different messages share one
  // array.
  std::function<vexa::Result<std::string>()> render;
  const char* expected;
};

// M must be spelled out by the caller, because it cannot be deduced from a generic lambda; the
// conversion to std::function then fixes the lambda's `auto&` as M&.
template <class M>
std::function<vexa::Result<std::string>()> json_of(std::function<void(M&)> fill) {
  // `fill` is captured by copy since the parameter is gone when the renderer runs. Each run fills
  // a new message, so rows cannot affect one another.
  return [fill] {
    M m;
    fill(m);
    return m.to_json();
  };
}

// A rendered message starts with a brace, so the "!" prefix keeps an error from being mistaken for
// JSON text.
std::string outcome(const vexa::Result<std::string>& r) { return r ? *r : "!" + r.error().message; }

// The position of a row gives its test name, so a row inserted in the middle renumbers those after
// it.
const JsonCase kCases[] = {
    // Defaults and presence.
    {"no field set", json_of<op::UAppToMtr>([](auto&) {}), "{}"},
    {"present request, req false", json_of<op::UAppToMtr>([](auto& m) { m.hand_info_req.emplace(); }),
     R"({"handInfoReq":{}})"},
    {"present request, req true", json_of<op::UAppToMtr>([](auto& m) { m.hand_info_req.emplace().req = true; }),
     R"({"handInfoReq":{"req":true}})"},
    {"present GenericReq under devInfoReq", json_of<op::UAppToMainStd>([](auto& m) { m.dev_info_req.emplace(); }),
     R"({"devInfoReq":{}})"},
    {"MainStatus with an all-default ModeConfig",
     json_of<op::MainStatus>([](auto& m) { m.mode_config_resp.emplace(); }), R"({"modeConfigResp":{}})"},
    {"MainStatus without ModeConfig", json_of<op::MainStatus>([](auto&) {}), "{}"},
    // Floats.
    {"NaN is null, 0 left out", json_of<op::PidParam>([](auto& m) {
       // NaN does not count as the default: the key is written with null, while the untouched ki
       // is left out.
       m.kp = std::nanf("");
       m.kd = 1.5f;
     }),
     R"({"kp":null,"kd":1.5})"},
    {"negative zero left out", json_of<op::PidParam>([](auto& m) {
       // Negative zero compares equal to zero, so the sign alone does not make the field present.
       m.ki = -0.0f;
       m.kd = 3.0f;
     }),
     R"({"kd":3.0})"},
    {"infinity is null, 0.1 and 1e20", json_of<op::PidParam>([](auto& m) {
       m.kp = -kInf;
       // The shortest text that identifies the float is expected: 0.1, not the digits of its
       // widened double value.
       m.ki = 0.1f;
       m.kd = 1e20f;
     }),
     R"({"kp":null,"ki":0.1,"kd":1e20})"},
    {"float array: zeros and infinity kept", json_of<tp::AccData>([](auto& m) {
       // List elements have no default to leave out; dropping one would shift the positions of the
       // others.
       m.acc_correction_data = {0.0f, -0.0f, kInf};
     }),
     R"({"accCorrectionData":[0.0,-0.0,null]})"},
    // Integers.
    {"int32 negative, uint32 largest, key with a digit after _", json_of<op::MotorGearsDef>([](auto& m) {
       // The largest uint32 would show as -1 if it passed through a signed 32-bit type on the way.
       m.encoder_line = 4294967295u;
       m.no_load_m_a_min = -5;
       m.heat_acc_max_m_a2 = 7;
     }),
     R"({"encoderLine":4294967295,"noLoadMAMin":-5,"heatAccMaxMA2":7})"},
    {"int32 smallest", json_of<op::HandConfig>([](auto& m) { m.gesture_to_locked = -2147483647 - 1; }),
     R"({"gestureToLocked":-2147483648})"},
    {"uint64 as a string", json_of<op::BuildInfo>([](auto& m) { m.timestamp = 42; }), R"({"timestamp":"42"})"},
    {"uint64 largest", json_of<op::BuildInfo>([](auto& m) { m.timestamp = 18446744073709551615ull; }),
     R"({"timestamp":"18446744073709551615"})"},
    {"uint64 0 left out", json_of<op::BuildInfo>([](auto& m) { m.project_name = "p"; }), R"({"projectName":"p"})"},
    {"repeated int32 keeps zeros", json_of<op::Gesture>([](auto& m) {
       m.gesture = {0, -1, 5};
     }),
     R"({"gesture":[0,-1,5]})"},
    // Strings and bytes.
    {"string escapes", json_of<op::MainFactoryOpReq>([](auto& m) { m.operation_key = "\t\"\x01/\xC3\xA9"; }),
     "{\"operationKey\":\"\\t\\\"\\u0001/\xC3\xA9\"}"},
    {"one byte in base64", json_of<op::MainFactoryOpReq>([](auto& m) { m.mac_address = {0xFF}; }),
     R"({"macAddress":"/w=="})"},
    {"two bytes in base64", json_of<op::MainFactoryOpReq>([](auto& m) {
       // Chosen to reach the character "+": the bits of FB EF split into 62, 62 and 60, which are
       // "+", "+" and "8", and one "=" fills the group.
       m.mac_address = {0xFB, 0xEF};
     }),
     R"({"macAddress":"++8="})"},
    {"repeated bytes, an empty element kept", json_of<tp::AfeData>([](auto& m) {
       // The empty element becomes an empty string, so the array keeps its length of two.
       m.channel_adc_value = {{1, 2, 3}, {}};
     }),
     R"({"channelAdcValue":["AQID",""]})"},
    {"empty ChannelData elements are {}", json_of<op::EmgData>([](auto& m) { m.channel_data.resize(2); }),
     R"({"channelData":[{},{}]})"},
    {"empty channelData left out", json_of<op::EmgData>([](auto& m) { m.seq_num = 1; }), R"({"seqNum":1})"},
    // Enums.
    {"sparse enum 127 named", json_of<op::EmgData>([](auto& m) { set_enum(m.sample_rate, 127); }),
     R"({"sampleRate":"EMG_POWER_DOWN"})"},
    {"sparse enum 7 fails", json_of<op::EmgData>([](auto& m) { set_enum(m.sample_rate, 7); }), "!Invalid variant 7"},
    {"AccSr 16", json_of<op::ImuCmd>([](auto& m) { set_enum(m.set_acc_sr, 16); }), R"({"setAccSr":"ACC_SR_12_5"})"},
    {"AccSr 1 fails", json_of<op::ImuCmd>([](auto& m) { set_enum(m.set_acc_sr, 1); }), "!Invalid variant 1"},
    {"AccSr 176 fails", json_of<op::ImuCmd>([](auto& m) { set_enum(m.set_acc_sr, 176); }), "!Invalid variant 176"},
    {"SubscribeRate 16382", json_of<op::MtrCmd>([](auto& m) { set_enum(m.sample_rate, 16382); }),
     R"({"sampleRate":"UPON_EVENT"})"},
    {"SubscribeRate 16383", json_of<op::MtrCmd>([](auto& m) { set_enum(m.sample_rate, 16383); }),
     R"({"sampleRate":"RATE_OFF"})"},
    {"SubscribeRate 3 fails", json_of<op::MtrCmd>([](auto& m) { set_enum(m.sample_rate, 3); }), "!Invalid variant 3"},
    {"OtaCmd 7", json_of<op::OtaOpReq>([](auto& m) { set_enum(m.cmd_code, 7); }), R"({"cmdCode":"OTACMD_SYS_REBOOT"})"},
    {"OtaCmd 5 fails", json_of<op::OtaOpReq>([](auto& m) { set_enum(m.cmd_code, 5); }), "!Invalid variant 5"},
    {"negative enum fails", json_of<op::OtaOpReq>([](auto& m) { set_enum(m.cmd_code, -1); }), "!Invalid variant -1"},
    {"TransferResp error_code 1 fails the whole object", json_of<op::TransferResp>([](auto& m) {
       // Two valid fields are set as well, to show that to_json returns the error alone and no
       // partial object.
       m.transfer_completed = true;
       m.expected_offset = 4;
       set_enum(m.error_code, 1);
     }),
     "!Invalid variant 1"},
    {"failure deep inside fails the outer message", json_of<op::UMainToAppStd>([](auto& m) {
       m.message_id = 3;
       // The bad enum sits one message deeper; its error reaches the caller unchanged, without the
       // path to the field.
       set_enum(m.emg_data.emplace().data_type, 9);
     }),
     "!Invalid variant 9"},
    {"repeated enum: 0 and 1 by name", json_of<op::FingerFault>([](auto& m) {
       // A singular enum at 0 is left out, but as a list element it is written by its name.
       m.finger_fault_status = {static_cast<op::FingerFaultStatus>(0), static_cast<op::FingerFaultStatus>(1)};
     }),
     R"({"fingerFaultStatus":["UNUSED","MOTOR_ERR"]})"},
    {"repeated enum: first undeclared element", json_of<op::FingerFault>([](auto& m) {
       // Two elements are undeclared, 200 and 300; the error names the first of them.
       m.finger_fault_status = {static_cast<op::FingerFaultStatus>(1), static_cast<op::FingerFaultStatus>(200),
                                static_cast<op::FingerFaultStatus>(300)};
     }),
     "!Invalid variant 200"},
    {"PpgChip 1", json_of<tp::PpgInfo>([](auto& m) { set_enum(m.chip, 1); }), R"({"chip":"PPG_GH3011"})"},
    {"PpgChip 2 fails", json_of<tp::PpgInfo>([](auto& m) { set_enum(m.chip, 2); }), "!Invalid variant 2"},
    {"AppSensor msgCmd 6", json_of<tp::AppSensor>([](auto& m) { set_enum(m.msg_cmd, 6); }),
     R"({"msgCmd":"START_DATA_STREAM"})"},
    {"AppSensor msgCmd 5 fails", json_of<tp::AppSensor>([](auto& m) { set_enum(m.msg_cmd, 5); }), "!Invalid variant 5"},
    {"AppSensor msgCmd 8 fails", json_of<tp::AppSensor>([](auto& m) { set_enum(m.msg_cmd, 8); }), "!Invalid variant 8"},
    {"AppSensor msgId only", json_of<tp::AppSensor>([](auto& m) { m.msg_id = 7; }), R"({"msgId":7})"},
    {"SensorPort 7 fails", json_of<tp::HallResp>([](auto& m) { set_enum(m.port, 7); }), "!Invalid variant 7"},
    // Oneof.
    {"oneof uint32 member 0 is written", json_of<op::ExtraInfo>([](auto& m) { m.extra.set_next_offset_expected(0); }),
     R"({"nextOffsetExpected":0})"},
    {"oneof enum member 0 by name",
     json_of<op::ExtraInfo>([](auto& m) { m.extra.set_firmware_info_errcode(static_cast<op::FwInfoErrcode>(0)); }),
     R"({"firmwareInfoErrcode":"UNUSED"})"},
    {"oneof enum member undeclared fails",
     json_of<op::ExtraInfo>([](auto& m) { m.extra.set_firmware_info_errcode(static_cast<op::FwInfoErrcode>(5)); }),
     "!Invalid variant 5"},
    {"oneof with no member", json_of<op::ExtraInfo>([](auto&) {}), "{}"},
    {"firmware-upgrade answer", json_of<op::UMtrToApp>([](auto& m) {
       // The answer nests three objects, and the oneof offset 0 at the innermost level must still
       // be written, since choosing a oneof member makes it present.
       auto& r = m.ota_resp.emplace();
       set_enum(r.cmd_code, 3);
       set_enum(r.cmd_status, 5);
       r.cmd_extra_info.emplace().extra.set_next_offset_expected(0);
     }),
     R"({"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{"nextOffsetExpected":0}}})"},
    {"status 127 named", json_of<op::MtrOtaResp>([](auto& m) { set_enum(m.cmd_status, 127); }),
     R"({"cmdStatus":"ERR_UNKNOWN"})"},
    {"status 15 fails", json_of<op::MtrOtaResp>([](auto& m) { set_enum(m.cmd_status, 15); }), "!Invalid variant 15"},
    // Key order is the declaration order, not the tag order; the field `type` has the key "type".
    {"declaration order", json_of<tp::HallData>([](auto& m) {
       // The bytes 1 and 2 become "AQ==" and "Ag=="; the error key comes first although it is an
       // ordinary field like the others.
       set_enum(m.error, 1);
       m.seq_num = 2;
       set_enum(m.sample_rate, 3);
       m.hall_value = {1};
       m.magnetic_intensity = {2};
       set_enum(m.port, 4);
     }),
     R"({"error":"CONFIG_ERR_HARDWARE","seqNum":2,"sampleRate":"SAMPLING_RATE_50","hallValue":"AQ==","magneticIntensity":"Ag==","port":"PORT_D"})"},
    {"eularRawData between gyroRawData and port", json_of<tp::ImuData>([](auto& m) {
       // Raw bytes turn into one base64 string, whereas the float list next to them turns into an
       // array.
       m.gyro_raw_data = {1};
       m.eular_raw_data = {0.5f};
       set_enum(m.port, 1);
     }),
     R"({"gyroRawData":"AQ==","eularRawData":[0.5],"port":"PORT_A"})"},
    {"key of the field type", json_of<op::SetPidCmd>([](auto& m) { set_enum(m.type, 1); }), R"({"type":"POSITION"})"},
    {"DongleApp", json_of<tp::DongleApp>([](auto& m) {
       m.msg_id = 5;
       set_enum(m.pairing_status, 3);
     }),
     R"({"msgId":5,"pairingStatus":"CONNECTED"})"},
    {"OtaConfig with an empty otaData", json_of<tp::OtaConfig>([](auto& m) { m.ota_data.emplace(); }),
     R"({"otaData":{}})"},
    {"BleConfig mac in base64, empty pairKey left out", json_of<tp::BleConfig>([](auto& m) {
       // The first three bytes, 00 1A FF, give "ABr/"; the single byte left over, 10, gives "EA"
       // and two padding signs.
       m.mac_address = {0x00, 0x1A, 0xFF, 0x10};
     }),
     R"({"macAddress":"ABr/EA=="})"},
    {"AlgoData with one flag", json_of<tp::AlgoData>([](auto& m) { m.spo2_lsq_flag = true; }),
     R"({"spo2LsqFlag":true})"},
    {"ConfigResult 1", json_of<op::DataTransferResp>([](auto& m) { set_enum(m.info_resp, 1); }),
     R"({"infoResp":"ERROR"})"},
    // Keys: underscores dropped, the next character upper-cased, digits unchanged.
    {"key maxCurrentMA", json_of<op::BatProfile>([](auto& m) { m.max_current_m_a = 1; }), R"({"maxCurrentMA":1})"},
    {"key class1CoefCh1", json_of<op::LrParamStd>([](auto& m) { m.class_1_coef_ch1 = 2.0f; }),
     R"({"class1CoefCh1":2.0})"},
    {"key fin2MtrMap", json_of<op::FingerAttributesDef>([](auto& m) {
       // The digit after the first underscore has no upper case, so only the underscore
       // disappears; the letter after the next one becomes "M".
       m.fin_2_mtr_map = {1, 2};
     }),
     R"({"fin2MtrMap":"AQI="})"},
    {"key intuitiveRunNTimes", json_of<op::ModelParam>([](auto& m) { m.intuitive_run_n_times = -3; }),
     R"({"intuitiveRunNTimes":-3})"},
    {"key imuData2", json_of<tp::SensorApp>([](auto& m) { m.imu_data2.emplace(); }), R"({"imuData2":{}})"},
    // More defaults left out and present empty messages.
    {"OtaCmd 0 left out", json_of<op::OtaOpReq>([](auto& m) { set_enum(m.cmd_code, 0); }), "{}"},
    {"default AppSensor", json_of<tp::AppSensor>([](auto&) {}), "{}"},
    {"PpgChip 0 left out", json_of<tp::PpgInfo>([](auto& m) { m.version = "v"; }), R"({"version":"v"})"},
    {"present ExtraInfo with no member", json_of<op::MtrOtaResp>([](auto& m) { m.cmd_extra_info.emplace(); }),
     R"({"cmdExtraInfo":{}})"},
    {"VibrationItem elements, an all-default one is {}", json_of<op::VibrationDebugReq>([](auto& m) {
       // resize leaves both elements at their defaults and only the second is then filled, so the
       // first shows as an empty object that holds its place.
       m.motor_cfg0.resize(2);
       m.motor_cfg0[1] = {100, 50, 20};
     }),
     R"({"motorCfg0":[{},{"pwmPeriodUsec":100,"pwmPulseUsec":50,"durationMsec":20}]})"},
    {"setupInfo with its usbInfo", json_of<tp::AppDongle>([](auto& m) {
       // The references point into the optional members of `m`, so these assignments change the
       // message being rendered.
       auto& s = m.setup_info.emplace();
       s.model = "m";
       s.mac_address = {0, 1};
       s.usb_info.emplace().usb_vid = 2;
     }),
     R"({"setupInfo":{"model":"m","macAddress":"AAE=","usbInfo":{"usbVid":2}}})"},
    {"array of Xyz objects", json_of<tp::MagCalibration>([](auto& m) {
       // Defaults are left out inside an element too: y and z vanish from the first object, and
       // the all-zero second one becomes {}.
       m.mag_soft_iron_correction = {tp::Xyz{1.0f, 0.0f, 0.0f}, tp::Xyz{}};
     }),
     R"({"magSoftIronCorrection":[{"x":1.0},{}]})"},
    {"repeated enum element 0 by name", json_of<tp::PortStat>([](auto& m) {
       m.box_sensor_list = {static_cast<tp::BoxSensorType>(0), static_cast<tp::BoxSensorType>(4)};
     }),
     R"({"boxSensorList":["SENS_NONE","SENS_FLEX"]})"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JsonCase. Without it, a failing row would be printed as the raw bytes of the struct.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonMessage : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonMessage, Renders) { EXPECT_EQ(outcome(GetParam().render()), GetParam().expected) << GetParam().name; }

// GoogleTest allows only letters, digits and underscores in these names and wants them unique. The
// row names contain spaces and commas, so the index is used: the first row is case0.
INSTANTIATE_TEST_SUITE_P(Table, JsonMessage, testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// serialize_json appends to what the string already holds and does not roll back on failure, so a
// caller must discard the output when the result is an error.
TEST(JsonMessage, SerializeAppendsAndStopsAtTheFailure) {
  op::UMainToAppStd m;
  // message_id is set first but comes last in the text, because the writer follows the declaration
  // order and not the order of assignment.
  m.message_id = 3;
  // The sample rate is valid and the data type is not, so the failure falls between two fields of
  // the nested message.
  set_enum(m.emg_data.emplace().sample_rate, 4);
  set_enum(m.emg_data->data_type, 9);
  std::string out = "prefix:";
  const auto r = m.serialize_json(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid variant 9");
  // The writing stops at the enum: nothing of the member or after it was written.
  EXPECT_EQ(out, R"(prefix:{"emgData":{"sampleRate":"EMG_SR_1000")");

  set_enum(m.emg_data->data_type, 1);
  // The partial text of the failed call is still in `out` and has to be replaced before the second
  // attempt.
  out = "prefix:";
  ASSERT_TRUE(m.serialize_json(out));
  EXPECT_EQ(out, R"(prefix:{"emgData":{"sampleRate":"EMG_SR_1000","dataType":"EMG"},"messageId":3})");
}

TEST(JsonMessage, RepeatedEnumFailureWritesNothingOfTheMember) {
  tp::PortStat m;
  m.port_connected_bits = 1;
  // The first element is valid and the second is not. Neither the comma, the key nor the valid
  // element appears in the output, so the caller sees the text end after the previous member.
  m.box_sensor_list = {static_cast<tp::BoxSensorType>(1), static_cast<tp::BoxSensorType>(200)};
  std::string out;
  ASSERT_FALSE(m.serialize_json(out));
  EXPECT_EQ(out, R"({"portConnectedBits":1)");
}

struct Base64Case {
  std::vector<std::uint8_t> bytes;
  const char* expected;
};

// One and two leftover bytes need two and one padding signs, and a full group of three needs none.
// FB FF BF splits into 62, 63, 62, 63, the two values where the standard alphabet differs from the
// URL-safe one.
TEST(JsonBase64, StandardAlphabetWithPadding) {
  const Base64Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because append_base64 adds to the string and would otherwise
    // collect the earlier cases.
    std::string out;
    vexa::wire::append_base64(out, c.bytes);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonString, EveryEscape) {
  std::string all;
  // The loop starts at 0, so the input also holds a NUL character; the text must be written by its
  // length and not stop there.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  std::string out;
  vexa::wire::append_json_string(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  out.clear();
  // Only the quote and the backslash gain a backslash here. The slash, the DEL character 0x7F and
  // the three UTF-8 bytes of the euro sign pass through unchanged.
  vexa::wire::append_json_string(out, "\"\\/ \x7f\xE2\x82\xAC");
  EXPECT_EQ(out, "\"\\\"\\\\/ \x7f\xE2\x82\xAC\"");
}

}  // namespace
