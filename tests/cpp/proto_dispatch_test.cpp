// Decode dispatch of hand and kit payloads by module pair, the ProtoError texts, decode-failure records.
#include <gtest/gtest.h>

#include "proto/byte_list.hpp"
#include "proto/decode_dispatch.hpp"
#include "proto/proto_error.hpp"
#include "proto_test_support.hpp"

namespace {

using vexa::proto::ProtoError;
using vexa::test::Bytes;

// The direction name, or the error's debug text.
template <class R>
std::string outcome(const R& r) {
  // Having one string for both results lets a table row state success or failure in the same
  // column. The template serves the Orvik and the Tutel decoders alike.
  return r ? std::string(r->direction_name()) : vexa::proto::debug_text(r.error());
}

TEST(OrvikDispatch, ModulePairs) {
  struct Case {
    int source, destination;
    std::string outcome;
  };
  // Sources 10, 20 and 253 decode like source 2, but 20 is refused as a destination: 20 to 3 gives
  // Mtr2App, while 3 to 20 is InvalidModule. A module paired with itself is refused too, and so is
  // 20 to 2. The error repeats the numbers as they were passed in.
  const Case cases[] = {
      {1, 2, "Mcu2Mtr"},
      {1, 3, "Mcu2AppStd"},
      {2, 1, "Mtr2Mcu"},
      {2, 3, "Mtr2App"},
      {3, 1, "App2McuStd"},
      {3, 2, "App2Mtr"},
      {20, 3, "Mtr2App"},
      {10, 1, "Mtr2Mcu"},
      {253, 1, "Mtr2Mcu"},
      {253, 3, "Mtr2App"},
      {254, 1, "InvalidModule(Orvik, 254, 1)"},
      {3, 20, "InvalidModule(Orvik, 3, 20)"},
      {1, 1, "InvalidModule(Orvik, 1, 1)"},
      {2, 2, "InvalidModule(Orvik, 2, 2)"},
      {3, 3, "InvalidModule(Orvik, 3, 3)"},
      {0, 2, "InvalidModule(Orvik, 0, 2)"},
      {3, 9, "InvalidModule(Orvik, 3, 9)"},
      {5, 1, "InvalidModule(Orvik, 5, 1)"},
      {255, 3, "InvalidModule(Orvik, 255, 3)"},
      {20, 2, "InvalidModule(Orvik, 20, 2)"},
      {1, 17, "InvalidModule(Orvik, 1, 17)"},
      {3, 255, "InvalidModule(Orvik, 3, 255)"},
  };
  // The capture is shared by the tests of this process, so records left by earlier tests must be
  // cleared before the check for an empty log below.
  auto& capture = vexa::test::log_capture();
  capture.clear();
  for (const auto& c : cases) {
    // The table keeps the modules as int because a std::uint8_t would be streamed as a character
    // in the failure message; they are narrowed only for the call.
    auto r = vexa::proto::decode_orvik_message(static_cast<std::uint8_t>(c.source),
                                               static_cast<std::uint8_t>(c.destination), {});
    EXPECT_EQ(outcome(r), c.outcome) << c.source << " -> " << c.destination;
  }
  // Refused pairs are reported through the returned error alone, with no record under this target.
  EXPECT_TRUE(vexa::test::records(vexa::test::kEnumsTarget).empty());
}

TEST(OrvikDispatch, EmptyPayloadIsTheEmptyMessage) {
  // Zero bytes are a valid protobuf encoding in which no field is set, so the result must be a
  // default message and not an error.
  auto r = vexa::proto::decode_orvik_message(3, 2, {});
  ASSERT_TRUE(r);
  ASSERT_NE(r->get_if<vexa::orvik_proto::UAppToMtr>(), nullptr);
  EXPECT_EQ(*r->get_if<vexa::orvik_proto::UAppToMtr>(), vexa::orvik_proto::UAppToMtr{});
}

TEST(OrvikDispatch, DecodesPayloadAndSkipsUnknownFields) {
  namespace op = vexa::orvik_proto;
  op::UMtrToApp m;
  m.ota_resp.emplace().cmd_code = op::OtaCmd::OtacmdEnterOta;
  Bytes payload = m.encode();
  // The tag is 127 * 8 + 0 = 1016, which as a varint is 0xF8 0x07. The decoder must read the value
  // as well as the tag in order to step over the field; the comparison below then shows that
  // nothing of it is kept.
  payload.insert(payload.end(), {0xF8, 0x07, 0x2A});  // field 127, varint 42: not declared here
  auto r = vexa::proto::decode_orvik_message(2, 3, payload);
  ASSERT_TRUE(r);
  ASSERT_NE(r->get_if<op::UMtrToApp>(), nullptr);
  EXPECT_EQ(*r->get_if<op::UMtrToApp>(), m);
}

// For every decodable pair, a payload that fails: one Error record naming the type and the
// payload, then DecodingError with the codec's error.
TEST(DecodeFailure, RecordAndError) {
  struct Case {
    int source, destination;
    // Chooses the decoder, since the same module pair can occur in both families: 1 to 2 is
    // UMainToMtr for Orvik and AppDongle for Tutel.
    bool kit;
    std::string path;
  };
  // The path is the type name as the log record spells it. It is fixed text that does not follow
  // the C++ namespaces, so renaming a C++ type must not change it.
  const Case cases[] = {
      {1, 2, false, "vexa_device_sdk::generated::orvik_proto::UMainToMtr"},
      {1, 3, false, "vexa_device_sdk::generated::orvik_proto::UMainToAppStd"},
      {2, 1, false, "vexa_device_sdk::generated::orvik_proto::UMtrToMain"},
      {30, 3, false, "vexa_device_sdk::generated::orvik_proto::UMtrToApp"},
      {3, 1, false, "vexa_device_sdk::generated::orvik_proto::UAppToMainStd"},
      {3, 2, false, "vexa_device_sdk::generated::orvik_proto::UAppToMtr"},
      {1, 2, true, "vexa_device_sdk::generated::tutel_proto::AppDongle"},
      {2, 1, true, "vexa_device_sdk::generated::tutel_proto::DongleApp"},
      {1, 3, true, "vexa_device_sdk::generated::tutel_proto::AppSensor"},
      {3, 1, true, "vexa_device_sdk::generated::tutel_proto::SensorApp"},
  };
  // Both payloads fail whatever fields a type declares, so the same two serve all rows. Field
  // number 0 is not allowed in protobuf. In the second, 0x08 announces a varint for field 1, and
  // the last byte still has its continuation bit set.
  const Bytes payloads[] = {{0x00, 0x01}, {0x08, 0x80, 0x80}};  // tag 0; a varint cut short
  auto& capture = vexa::test::log_capture();
  for (const auto& c : cases) {
    for (const auto& payload : payloads) {
      // Cleared for each payload, because the comparison below expects exactly one record for each
      // decode.
      capture.clear();
      const auto s = static_cast<std::uint8_t>(c.source);
      const auto d = static_cast<std::uint8_t>(c.destination);
      std::string error;
      if (c.kit) {
        auto r = vexa::proto::decode_tutel_message(s, d, payload);
        ASSERT_FALSE(r);
        error = vexa::proto::debug_text(r.error());
      } else {
        auto r = vexa::proto::decode_orvik_message(s, d, payload);
        ASSERT_FALSE(r);
        error = vexa::proto::debug_text(r.error());
      }
      // Only the start is compared here, as the description after it depends on how the codec
      // words the failure.
      EXPECT_TRUE(error.starts_with("DecodingError(DecodeError { description: ")) << error;
      // Comparing the whole list catches a missing record as well as a duplicate one. The payload
      // must appear in full, as decimal numbers.
      EXPECT_EQ(vexa::test::records(vexa::test::kEnumsTarget),
                (std::vector<vexa::test::Rec>{{vexa::log::Level::Error, "Decoding error for type " + c.path + ": " +
                                                                            vexa::proto::decimal_list(payload)}}))
          << c.path;
    }
  }
}

TEST(DecodeFailure, ErrorCarriesTheCodecError) {
  const Bytes payload{0x0A, 0x05, 0x08};  // ota_resp of 5 bytes with only one present
  // Decoding the same bytes directly supplies the expected error, so the test does not depend on
  // the codec's wording. The dispatcher must pass that error on unchanged.
  auto expected = vexa::orvik_proto::UMtrToApp::decode(payload);
  ASSERT_FALSE(expected);
  auto r = vexa::proto::decode_orvik_message(2, 3, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProtoError(vexa::proto::DecodingError{expected.error()}));
  EXPECT_EQ(vexa::proto::debug_text(r.error()), "DecodingError(" + expected.error().debug_text() + ")");
}

TEST(TutelDispatch, ModulePairsAndTarget) {
  struct Case {
    int source, destination;
    std::string sensor;       // kit target false (the process's)
    std::string control_box;  // kit target true
  };
  // The target matters only between modules 1 and 3, where it selects the sensor or the control
  // box types. The pair 1 to 1 is reported as a bad destination, unlike 2 to 2 and 3 to 3, which
  // are reported as a bad pair.
  const Case cases[] = {
      {1, 2, "App2Dongle", "App2Dongle"},
      {2, 1, "Dongle2App", "Dongle2App"},
      {1, 3, "App2Sensor", "AppToCtrlBox"},
      {3, 1, "Sensor2App", "CtrlBoxToApp"},
      {1, 1, "InvalidDestinationModule(Tutel, 1)", "InvalidDestinationModule(Tutel, 1)"},
      {2, 2, "InvalidModule(Tutel, 2, 2)", "InvalidModule(Tutel, 2, 2)"},
      {2, 3, "InvalidModule(Tutel, 2, 3)", "InvalidModule(Tutel, 2, 3)"},
      {3, 2, "InvalidModule(Tutel, 3, 2)", "InvalidModule(Tutel, 3, 2)"},
      {3, 3, "InvalidModule(Tutel, 3, 3)", "InvalidModule(Tutel, 3, 3)"},
      {0, 1, "InvalidModule(Tutel, 0, 1)", "InvalidModule(Tutel, 0, 1)"},
      {1, 4, "InvalidModule(Tutel, 1, 4)", "InvalidModule(Tutel, 1, 4)"},
      {4, 4, "InvalidModule(Tutel, 4, 4)", "InvalidModule(Tutel, 4, 4)"},
      {255, 1, "InvalidModule(Tutel, 255, 1)", "InvalidModule(Tutel, 255, 1)"},
  };
  auto& capture = vexa::test::log_capture();
  capture.clear();
  for (const auto& c : cases) {
    const auto s = static_cast<std::uint8_t>(c.source);
    const auto d = static_cast<std::uint8_t>(c.destination);
    // This call takes no target and uses the process's setting, so its result must match the
    // explicit false on the next line.
    EXPECT_EQ(outcome(vexa::proto::decode_tutel_message(s, d, {})), c.sensor) << c.source << " -> " << c.destination;
    EXPECT_EQ(outcome(vexa::proto::decode_tutel_message_for_target(s, d, {}, false)), c.sensor);
    EXPECT_EQ(outcome(vexa::proto::decode_tutel_message_for_target(s, d, {}, true)), c.control_box);
  }
  EXPECT_TRUE(vexa::test::records(vexa::test::kEnumsTarget).empty());
}

TEST(TutelDispatch, EmptyAppDongle) {
  auto r = vexa::proto::decode_tutel_message(1, 2, {});
  ASSERT_TRUE(r);
  const auto* m = r->get_if<vexa::tutel_proto::AppDongle>();
  ASSERT_NE(m, nullptr);
  // Fields absent from the payload read as zero, and sub-messages as not present.
  EXPECT_EQ(m->msg_id, 0u);
  EXPECT_EQ(static_cast<int>(m->msg_type), 0);
  EXPECT_FALSE(m->device_info || m->setup_info || m->ota_cfg);
}

TEST(TutelDispatch, ControlBoxPayloadReadAsSensorApp) {
  namespace tp = vexa::tutel_proto;
  tp::ControlBoxToApp box;
  box.msg_id = 77;
  box.device_event = static_cast<decltype(box.device_event)>(3);
  // These sub-messages are emplaced so that the payload carries more than the two fields SensorApp
  // is expected to keep. They must leave no trace in the result.
  box.port_stat.emplace();
  box.hall_data.emplace();
  box.hall_resp.emplace();
  // With the process's target, 3 to 1 is read as SensorApp although the bytes came from a
  // ControlBoxToApp. This works because msg_id and device_event are encoded alike in both types.
  auto r = vexa::proto::decode_tutel_message(3, 1, box.encode());
  ASSERT_TRUE(r);
  const auto* m = r->get_if<tp::SensorApp>();
  ASSERT_NE(m, nullptr);
  tp::SensorApp expected;
  expected.msg_id = 77;
  expected.device_event = static_cast<decltype(expected.device_event)>(3);
  EXPECT_EQ(*m, expected);
}

TEST(ProtoErrorText, EveryVariant) {
  using namespace vexa::proto;
  struct Case {
    ProtoError error;
    std::string text;
  };
  // Families print by name and modules or versions as plain numbers, while the JSON message is put
  // in quotes. The text of DecodingError is checked in ErrorCarriesTheCodecError, where a real
  // codec error is at hand.
  const Case cases[] = {
      {UnknownProtoType{MsgType::Halvec}, "UnknownProtoType(Halvec)"},
      {UnsupportedHeaderVersion{MsgType::Quorin, 7}, "UnsupportedHeaderVersion(Quorin, 7)"},
      {UnsupportedPayloadVersion{MsgType::Tutel, 3}, "UnsupportedPayloadVersion(Tutel, 3)"},
      {InvalidSourceModule{MsgType::Orvik, 9}, "InvalidSourceModule(Orvik, 9)"},
      {InvalidDestinationModule{MsgType::Tutel, 1}, "InvalidDestinationModule(Tutel, 1)"},
      {InvalidModule{MsgType::Orvik, 5, 1}, "InvalidModule(Orvik, 5, 1)"},
      {JsonError{"Invalid variant 15"}, "JsonError(\"Invalid variant 15\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.error), c.text);
}

TEST(DecodedMessageValue, CopiesAreDeepAndFamiliesTagged) {
  namespace tp = vexa::tutel_proto;
  tp::DongleApp d;
  d.msg_id = 5;
  vexa::proto::DecodedMessage a{vexa::proto::TutelMessage(d)};
  vexa::proto::DecodedMessage b = a;
  // Changes the copy through its mutable pointer. If the two shared storage, the original's msg_id
  // would also become 6.
  b.tutel()->get_if<tp::DongleApp>()->msg_id = 6;
  EXPECT_EQ(a.tutel()->get_if<tp::DongleApp>()->msg_id, 5u);
  EXPECT_EQ(a.family(), vexa::proto::MsgType::Tutel);
  EXPECT_EQ(a.direction_name(), "Dongle2App");
  // Asking for the other family gives a null pointer, so callers can test the result before using
  // it.
  EXPECT_EQ(a.orvik(), nullptr);
  vexa::proto::DecodedMessage h{vexa::proto::OrvikMessage(vexa::orvik_proto::UMainToAppPrem{})};
  EXPECT_EQ(h.family(), vexa::proto::MsgType::Orvik);
  EXPECT_EQ(h.family_name(), "Orvik");
  EXPECT_EQ(h.direction_name(), "Mcu2AppPrem");
  EXPECT_EQ(h.orvik()->index(), 5u);
}

}  // namespace
