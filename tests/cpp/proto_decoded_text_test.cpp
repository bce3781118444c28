// JSON (full and kit forms) and debug text of decoded messages.
#include <gtest/gtest.h>

#include "proto/decoded_debug.hpp"
#include "proto/json_text.hpp"

namespace {

namespace op = vexa::orvik_proto;
namespace tp = vexa::tutel_proto;
using vexa::proto::DecodedMessage;
using vexa::proto::OrvikMessage;
using vexa::proto::TutelMessage;

// Builds Orvik and Tutel messages by hand and compares their JSON and debug text with exact
// strings. The helpers fill enum fields from plain integers, so that a test can also use numbers
// that have no enumerator. A message is wrapped in its family type and then in DecodedMessage, and
// each wrapper adds one level to the text. JSON can fail on an unknown enum number, so it goes
// through a helper that turns an error into a string; debug text prints the number instead.
template <class E>
E as(int v) {
  // The cast checks nothing, so a value such as 15 or -1 reaches the text code unchanged. Callers
  // pass decltype of the field and need not name its enum.
  return static_cast<E>(v);
}

// Builds a motor reply whose status is the only part that varies, so that differences between the
// JSON cases come from cmd_status alone.
op::UMtrToApp ota_resp(int status) {
  op::UMtrToApp m;
  auto& r = m.ota_resp.emplace();
  r.cmd_code = as<decltype(r.cmd_code)>(3);
  r.cmd_status = as<decltype(r.cmd_status)>(status);
  // Setting the offset to 0 marks it as present, and the JSON then shows "nextOffsetExpected":0. A
  // plain zero field, such as the error in dongle(5, 0, 3), is left out.
  r.cmd_extra_info.emplace().extra.set_next_offset_expected(0);
  return m;
}

tp::DongleApp dongle(std::uint32_t id, int error, int pairing) {
  tp::DongleApp d;
  d.msg_id = id;
  d.error = as<decltype(d.error)>(error);
  d.pairing_status = as<decltype(d.pairing_status)>(pairing);
  return d;
}

// Folds success and failure into one string, so that a table row can expect either. A failure
// reads "error: " followed by the error's message.
std::string full(const DecodedMessage& m) {
  auto json = vexa::proto::decoded_message_json(m);
  return json ? *json : "error: " + json.error().message;
}

TEST(DecodedMessageJson, FullAndKitForms) {
  struct Case {
    DecodedMessage message;
    std::string json;
  };
  // Status 127 has a name and prints as ERR_UNKNOWN, while 15 has none and makes the whole
  // conversion fail instead of printing a number. An empty message still yields its direction key
  // with an empty object.
  const Case cases[] = {
      {DecodedMessage(OrvikMessage(op::UAppToMtr{})), R"({"Orvik":{"App2Mtr":{}}})"},
      {DecodedMessage(TutelMessage(dongle(5, 0, 3))),
       R"({"Tutel":{"Dongle2App":{"msgId":5,"pairingStatus":"CONNECTED"}}})"},
      {DecodedMessage(OrvikMessage(ota_resp(5))),
       R"({"Orvik":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{"nextOffsetExpected":0}}}}})"},
      {DecodedMessage(OrvikMessage(ota_resp(127))),
       R"({"Orvik":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"ERR_UNKNOWN","cmdExtraInfo":{"nextOffsetExpected":0}}}}})"},
      {DecodedMessage(OrvikMessage(ota_resp(15))), "error: Invalid variant 15"},
      {DecodedMessage(OrvikMessage(op::UAppToMainPrem{})), R"({"Orvik":{"App2McuPrem":{}}})"},
      {DecodedMessage(OrvikMessage(op::UMainToAppPrem{})), R"({"Orvik":{"Mcu2AppPrem":{}}})"},
      {DecodedMessage(TutelMessage(tp::ControlBoxToApp{})), R"({"Tutel":{"CtrlBoxToApp":{}}})"},
      {DecodedMessage(TutelMessage(tp::AppToControlBox{})), R"({"Tutel":{"AppToCtrlBox":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(full(c.message), c.json);

  // The kit form starts at the direction, without the outer "Tutel" key that the full form puts
  // around the same message.
  auto kit = vexa::proto::tutel_message_json(TutelMessage(dongle(5, 0, 3)));
  ASSERT_TRUE(kit);
  EXPECT_EQ(*kit, R"({"Dongle2App":{"msgId":5,"pairingStatus":"CONNECTED"}})");
}

TEST(DecodedMessageDebug, PlainForm) {
  tp::AppSensor odd_cmd;
  odd_cmd.msg_cmd = as<decltype(odd_cmd.msg_cmd)>(5);
  // The largest 32-bit unsigned value; printed as signed it would come out as -1.
  odd_cmd.msg_id = 4294967295u;
  tp::SensorApp event9;
  event9.device_event = as<decltype(event9.device_event)>(9);
  tp::AppDongle type6;
  type6.msg_type = as<decltype(type6.msg_type)>(6);
  op::UMainToAppStd main_status;
  // Each emplace makes one more optional level present, and each level shows as its own Some(...).
  // The untouched app_takeover_control prints as false.
  main_status.mainboard_status.emplace().mode_config_resp.emplace().copy_msg_to_app = true;
  main_status.message_id = 12;
  struct Case {
    DecodedMessage message;
    std::string text;
  };
  // "None" has two sources here: an absent sub-message, and an enum whose value 0 prints as None,
  // as pairing_status does in the second case. Numbers without a name, such as error -1 and
  // msg_type 6, print as they are.
  const Case cases[] = {
      {DecodedMessage(TutelMessage(dongle(7, 1, 4))),
       "Tutel(Dongle2App(DongleApp { msg_id: 7, error: Success, device_info: None, setup_info: None, "
       "pairing_status: Paired, ota_resp: None }))"},
      {DecodedMessage(TutelMessage(dongle(0, -1, 0))),
       "Tutel(Dongle2App(DongleApp { msg_id: 0, error: -1, device_info: None, setup_info: None, "
       "pairing_status: None, ota_resp: None }))"},
      {DecodedMessage(OrvikMessage(op::UMtrToApp{})),
       "Orvik(Mtr2App(UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: None, factory_resp: None, "
       "hand_info_resp: None }))"},
      {DecodedMessage(OrvikMessage(main_status)),
       "Orvik(Mcu2AppStd(UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, "
       "training_param_resp: None, mainboard_status: Some(MainStatus { mode_config_resp: Some(ModeConfig { "
       "copy_msg_to_app: true, app_takeover_control: false }) }), mainboard_info: None, message_id: 12, "
       "hand_config: None, vibration_config: None }))"},
      {DecodedMessage(TutelMessage(type6)),
       "Tutel(App2Dongle(AppDongle { msg_id: 0, msg_type: 6, device_info: None, setup_info: None, ota_cfg: None }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(vexa::proto::debug_text(c.message), c.text);

  // Passing the TutelMessage itself drops the outer "Tutel(...)" level.
  EXPECT_EQ(vexa::proto::debug_text(TutelMessage(dongle(7, 1, 4))),
            "Dongle2App(DongleApp { msg_id: 7, error: Success, device_info: None, setup_info: None, "
            "pairing_status: Paired, ota_resp: None })");
  // From here on only the start of the text is compared, up to the field of interest, so the later
  // fields of these messages are not pinned.
  const std::string sensor = vexa::proto::debug_text(DecodedMessage(TutelMessage(odd_cmd)));
  EXPECT_TRUE(sensor.starts_with("Tutel(App2Sensor(AppSensor { msg_id: 4294967295, msg_cmd: 5, ")) << sensor;
  const std::string event = vexa::proto::debug_text(TutelMessage(event9));
  EXPECT_TRUE(event.starts_with("Sensor2App(SensorApp { msg_id: 0, device_info: None, device_event: 9, ")) << event;
  const std::string prem = vexa::proto::debug_text(DecodedMessage(OrvikMessage(op::UAppToMainPrem{})));
  EXPECT_TRUE(prem.starts_with("Orvik(App2McuPrem(UAppToMainPrem { dev_info_req: None, ")) << prem;
}

TEST(DecodedMessageDebug, ReceivedMessageRecordQuotesTheDeviceId) {
  const DecodedMessage empty(OrvikMessage(op::UMtrToApp{}));
  const std::string message =
      "Orvik(Mtr2App(UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: None, factory_resp: None, "
      "hand_info_resp: None }))";
  struct Case {
    std::string device_id;
    std::string shown;
  };
  // Backslash, quote, tab and newline must come out escaped, so that the record stays on one line
  // and the end of the id is clear. An empty id still shows its pair of quotes.
  const Case cases[] = {
      {"dev1", R"("dev1")"}, {R"(COM\3)", R"("COM\\3")"}, {R"(a"b)", R"("a\"b")"}, {"tab\tline\n", R"("tab\tline\n")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::proto::received_message_text(c.device_id, empty),
              "Received message, device_id: " + c.shown + ", message: " + message);
  }
}

TEST(DecodedMessageDebug, PrettyForm) {
  tp::AppDongle m;
  m.msg_id = 1;
  const std::string text =
      vexa::proto::debug_text(DecodedMessage(TutelMessage(m)), vexa::wire::DebugOptions{.pretty = true});
  // Each level indents by four spaces, and each item inside a level ends with a comma, the last
  // one included. The outermost closing bracket has neither comma nor newline after it.
  EXPECT_EQ(text,
            "Tutel(\n"
            "    App2Dongle(\n"
            "        AppDongle {\n"
            "            msg_id: 1,\n"
            "            msg_type: None,\n"
            "            device_info: None,\n"
            "            setup_info: None,\n"
            "            ota_cfg: None,\n"
            "        },\n"
            "    ),\n"
            ")");
}

}  // namespace
