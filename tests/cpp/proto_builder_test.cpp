// Frame builders (kit and hand frames, enter-OTA request) and the firmware-upgrade command frames.
#include <gtest/gtest.h>

#include "proto/msg_builder.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "proto/orvik/upgrade_cmd_builder.hpp"
#include "proto/tutel/msg_builder.hpp"
#include "proto_test_support.hpp"

namespace {

using vexa::proto::MsgType;
using vexa::test::ascii;
using vexa::test::Bytes;
using vexa::test::cat;

// The log target under which the builder's construction record is looked up; records under other
// targets are not compared.
constexpr std::string_view kBuilderTarget = "vexa_device_sdk::proto::msg_builder";

TEST(MessageBuilder, ConstructionRecordAndPrefix) {
  struct Case {
    MsgType type;
    Bytes prefix;
    int version;
    std::string record;
  };
  // For version 2 the prefix is the magic, the header version and the project id, so 12 appears as
  // the last byte and as 0xc in the record. The version 0 prefix is the magic alone. The record
  // prints prefix bytes in hex without leading zeros: 2, not 02.
  const Case cases[] = {
      {MsgType::Tutel, cat({ascii("QXVT"), {2, 12}}), 2,
       "BuilderType: Tutel, Project ID: 0xc, Header version: 2, header_prefix: [51, 58, 56, 54, 2, c]"},
      {MsgType::Halvec, cat({ascii("QXVT"), {2, 11}}), 2,
       "BuilderType: Halvec, Project ID: 0xb, Header version: 2, header_prefix: [51, 58, 56, 54, 2, b]"},
      {MsgType::Orvik, ascii("ZmVL"), 0,
       "BuilderType: Orvik, Project ID: 0xa, Header version: 0, header_prefix: [5a, 6d, 56, 4c]"},
      // Every other family gets the hand's layout, and the hand's project id.
      {MsgType::Quorin, ascii("ZmVL"), 0,
       "BuilderType: Quorin, Project ID: 0xa, Header version: 0, header_prefix: [5a, 6d, 56, 4c]"},
      {MsgType::Ilvo, ascii("ZmVL"), 0,
       "BuilderType: Ilvo, Project ID: 0xa, Header version: 0, header_prefix: [5a, 6d, 56, 4c]"},
  };
  auto& capture = vexa::test::log_capture();
  for (const auto& c : cases) {
    // The capture is shared, so it is emptied before each construction; otherwise the records of
    // earlier cases would be compared too.
    capture.clear();
    const auto builder = vexa::proto::message_builder_new(c.type);
    EXPECT_EQ(builder.header_prefix, c.prefix);
    EXPECT_EQ(builder.header_version, c.version);
    EXPECT_EQ(builder.extra_byte, 0);
    EXPECT_EQ(capture.messages(vexa::log::Level::Debug, kBuilderTarget), std::vector<std::string>{c.record});
  }
}

TEST(MessageBuilder, KitFrames) {
  const auto& builder = vexa::proto::tutel::tutel_builder();
  struct Case {
    Bytes payload;
    std::uint8_t destination;
  };
  Bytes long_payload(300);
  for (std::size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<std::uint8_t>(i * 7);
  // The payloads run from empty to 65535 bytes, the most a 16-bit length field can hold. The
  // patterned 300 bytes need both length bytes and would show bytes put out of order, which a
  // constant fill cannot.
  const Case cases[] = {{{}, 2}, {{0x08, 0x05}, 3}, {long_payload, 3}, {Bytes(65535, 0xAB), 2}};
  for (const auto& c : cases) {
    auto frame = vexa::proto::build_message(builder, c.payload, c.destination);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(*frame, vexa::test::kit_frame(1, c.destination, c.payload)) << c.payload.size();
  }
  // The empty frame byte for byte: the CRC-16 of the 11 header bytes is 0x7221, low byte first.
  EXPECT_EQ(*vexa::proto::build_message(builder, {}, 2),
            (Bytes{'Q', 'X', 'V', 'T', 0x02, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00, 0x21, 0x72}));
  // 300 bytes: the length field reads 0x2C, 0x01.
  auto frame = *vexa::proto::build_message(builder, long_payload, 3);
  // The kit's length field is low byte first: 300 is 0x012C, so 2C comes before 01. The hand
  // frames below store theirs the other way round.
  EXPECT_EQ(frame[6], 0x2C);
  EXPECT_EQ(frame[7], 0x01);
  // 11 header bytes, 300 of payload and 2 of CRC-16.
  EXPECT_EQ(frame.size(), 313u);
}

TEST(MessageBuilder, RefusesWhatTheHeaderCannotHold) {
  const auto& builder = vexa::proto::tutel::tutel_builder();
  // One byte more than the length field can express; cut to 16 bits, this length would read 0.
  const Bytes too_long(65536, 0);
  auto frame = vexa::proto::build_message(builder, too_long, 2);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, "payload of 65536 bytes does not fit the length field (at most 65535)");

  // The hand's builder has header version 0, so build_message refuses it even with an empty
  // payload, which would fit.
  auto hand = vexa::proto::message_builder_new(MsgType::Orvik);
  auto wrong = vexa::proto::build_message(hand, {}, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "build_message needs a header version 2 builder");
}

TEST(HandFrameWriter, RefusesAnEncodingTheLengthFieldCannotHold) {
  namespace op = vexa::orvik_proto;
  struct Case {
    std::size_t data_len;
    bool fits;
  };
  // ota_operation_request { firmware_data { data } }: 12 bytes of keys and lengths around the data.
  const Case cases[] = {{65523, true}, {65524, false}};
  for (const auto& c : cases) {
    // Three nested fields each take a one-byte key and a three-byte length, hence the 12 bytes:
    // 65523 of data encode to exactly 65535, and one more byte is too many.
    op::UAppToMtr m;
    m.ota_operation_request.emplace().firmware_data.emplace().data = Bytes(c.data_len, 0x11);
    const std::size_t len = m.encoded_len();
    auto frame = vexa::proto::orvik::encode_app_to_mtr(m, 3);
    // Stops the test on a wrong outcome, because the branches below read the frame or the error
    // without checking again.
    ASSERT_EQ(static_cast<bool>(frame), c.fits) << len;
    if (c.fits) {
      EXPECT_EQ(len, 65535u);
      EXPECT_EQ((*frame)[6], 0xFF);
      EXPECT_EQ((*frame)[7], 0xFF);
    } else {
      EXPECT_EQ(frame.error().message,
                "payload of " + std::to_string(len) + " bytes does not fit the length field (at most 65535)");
    }
  }
}

// What the builders write, the parser of the same family reads back.
TEST(FrameBuilders, ParserOfTheSameFamilyReadsTheirFrames) {
  namespace tp = vexa::tutel_proto;
  tp::AppDongle request;
  request.msg_id = 41;
  vexa::proto::MessageParser kit("kit", MsgType::Tutel);
  vexa::proto::MessageParser hand("hand", MsgType::Orvik);
  // Both subscriptions are taken before any bytes are fed, so each queue is already there when its
  // parser delivers the message.
  auto kit_rx = kit.subscribe();
  auto hand_rx = hand.subscribe();
  kit.receive_data(*vexa::proto::build_message(vexa::proto::tutel::tutel_builder(), request.encode(), 2));
  hand.receive_data(vexa::proto::orvik::encode_enter_ota_request());

  const auto kit_items = vexa::test::drain(kit_rx);
  // The count must be asserted before the first item is indexed: a frame the parser rejected would
  // leave the list empty.
  ASSERT_EQ(kit_items.size(), 1u);
  const auto* dongle = kit_items[0].message.tutel()->get_if<tp::AppDongle>();
  ASSERT_NE(dongle, nullptr);
  EXPECT_EQ(*dongle, request);

  const auto hand_items = vexa::test::drain(hand_rx);
  ASSERT_EQ(hand_items.size(), 1u);
  EXPECT_EQ(hand_items[0].message.direction_name(), "App2Mtr");
  const auto* enter = hand_items[0].message.orvik()->get_if<vexa::orvik_proto::UAppToMtr>();
  ASSERT_NE(enter, nullptr);
  EXPECT_EQ(enter->ota_operation_request->cmd_code, vexa::orvik_proto::OtaCmd::OtacmdEnterOta);
}

TEST(HandFrameWriter, EnterOtaRequest) {
  // "ZmVL", destination 2, source 3, length 4, the payload 0A 02 08 01 and the word-wise CRC
  // 0x0C02EB0E of the twelve bytes before it, high byte first.
  EXPECT_EQ(vexa::proto::orvik::encode_enter_ota_request(),
            (Bytes{'Z', 'm', 'V', 'L', 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x0C, 0x02, 0xEB, 0x0E}));
}

// Checks three rules of the hand frame together: how the id maps to the destination byte, zero
// padding up to a multiple of four, and the CRC behind the padding.
TEST(HandFrameWriter, DestinationPaddingAndCrc) {
  namespace op = vexa::orvik_proto;
  op::UAppToMtr empty;
  op::UAppToMtr six;  // hand_info_req { req: true } and set_pid_param_temp {}: 6 bytes, 2 padding
  six.hand_info_req.emplace().req = true;
  six.set_pid_param_temp.emplace();
  ASSERT_EQ(six.encoded_len(), 6u);

  struct Case {
    op::UAppToMtr message;
    std::uint8_t id;
    std::uint8_t destination;
    std::size_t size;
  };
  op::UAppToMtr enter;
  enter.ota_operation_request.emplace().cmd_code = op::OtaCmd::OtacmdEnterOta;
  // Ids 0, 3 and 9 are sent to destination 2, while 10 and 255 are kept as they are. The sizes are
  // the 8-byte header plus payload, rounded up to a multiple of four, plus 4 of CRC: for `six`, 14
  // becomes 16 and then 20.
  const Case cases[] = {
      {empty, 3, 2, 12}, {empty, 9, 2, 12}, {empty, 10, 10, 12}, {empty, 255, 255, 12},
      {empty, 0, 2, 12}, {enter, 3, 2, 16}, {six, 3, 2, 20},
  };
  for (const auto& c : cases) {
    auto frame = vexa::proto::orvik::encode_app_to_mtr(c.message, c.id);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), c.size);
    EXPECT_EQ(*frame, vexa::test::hand_frame(c.destination, 3, c.message.encode())) << int(c.id);
  }
}

TEST(HandFrameWriter, FivePayloadBytesGetThreePaddingBytes) {
  namespace op = vexa::orvik_proto;
  op::UAppToMtr five;
  // 300 is chosen for its two-byte varint, AC 02 (0x2C + 2 * 128), which makes the payload one
  // byte longer than that of the enter-OTA request.
  five.ota_operation_request.emplace().cmd_code = static_cast<op::OtaCmd>(300);  // 0A 03 08 AC 02
  ASSERT_EQ(five.encoded_len(), 5u);
  auto frame = *vexa::proto::orvik::encode_app_to_mtr(five, 3);
  ASSERT_EQ(frame.size(), 20u);
  // Header and payload end at byte 13, so bytes 13 to 15 are padding and the CRC starts at 16.
  EXPECT_EQ(Bytes(frame.begin() + 13, frame.begin() + 16), (Bytes{0, 0, 0}));
  // The CRC also covers the padding, so it is computed over all 16 bytes and not just the 13 in
  // use.
  const Bytes covered(frame.begin(), frame.begin() + 16);
  const std::uint32_t crc = vexa::test::ref_crc32_words(covered);
  EXPECT_EQ(Bytes(frame.begin() + 16, frame.end()),
            (Bytes{std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)}));
}

TEST(DfuCommandFrames, Vectors) {
  using namespace vexa::proto::orvik;
  // 60 bytes is the largest piece one frame can carry: with the command and three offset bytes it
  // fills the 64-byte body, the length byte used below.
  Bytes chunk60(60);
  for (int i = 0; i < 60; ++i) chunk60[i] = static_cast<std::uint8_t>(i + 1);
  struct Case {
    const char* name;
    vexa::Result<Bytes> frame;
    Bytes expected;
  };
  auto f2_60 = cat({{0xA5, 0x01, 64, 0xF2, 0x01, 0x23, 0x45}, chunk60});
  std::uint8_t sum = 0;
  for (auto b : f2_60) sum = static_cast<std::uint8_t>(sum + b);
  f2_60.push_back(sum);
  // Expected frames are written out with their sums, for example A5 + 01 + 01 + F0 = 0x197, which
  // leaves 97. The offset 0x01ABCDEF loses its top byte and is sent as AB CD EF.
  const Case cases[] = {
      {"device info", build_dfu_cmd({kDfuDeviceInfo, {}}, 1), {0xA5, 0x01, 0x01, 0xF0, 0x97}},
      {"exit 4", dfu_cmd_exit_upgrade(2, 4), {0xA5, 0x02, 0x02, 0xF4, 0x04, 0xA1}},
      {"exit 3", dfu_cmd_exit_upgrade(2, 3), {0xA5, 0x02, 0x02, 0xF4, 0x03, 0xA0}},
      {"transfer done",
       dfu_cmd_transfer_done(1, 0xAFF19057),
       {0xA5, 0x01, 0x05, 0xF3, 0xAF, 0xF1, 0x90, 0x57, 0x25}},  // 0x425: the sum wraps
      {"transfer 60", dfu_cmd_transfer_data(1, 0x012345, chunk60), f2_60},
      {"offset low 24 bits",
       dfu_cmd_transfer_data(1, 0x01ABCDEF, Bytes{0x10}),
       {0xA5, 0x01, 0x05, 0xF2, 0xAB, 0xCD, 0xEF, 0x10, 0x14}},
      {"start upgrade", build_dfu_cmd({kDfuStartUpgrade, start_upgrade_data(0x0102A3)}, 1),
       cat({{0xA5, 0x01, 0x07, 0xF1, 0x01, 0x02, 0xA3}, Bytes(kStartUpgradeGuard.begin(), kStartUpgradeGuard.end())})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.frame) << c.name;
    Bytes expected = c.expected;
    // This entry is listed without its sum because the guard bytes come from the builder's own
    // constant; the sum is added here. The other entries already end with theirs.
    if (std::string_view(c.name) == "start upgrade") {
      std::uint8_t s = 0;
      for (auto b : expected) s = static_cast<std::uint8_t>(s + b);
      expected.push_back(s);
    }
    EXPECT_EQ(*c.frame, expected) << c.name;
  }
  // The 64-byte body plus header byte, slave, length and sum.
  EXPECT_EQ(f2_60.size(), 68u);
}

TEST(DfuCommandFrames, BodyLongerThan64Fails) {
  using namespace vexa::proto::orvik;
  // 61 data bytes, three of offset and the command make a body of 65, one over the limit.
  auto f = dfu_cmd_transfer_data(1, 0, Bytes(61, 0));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "DATA length exceeds 64 bytes");
  // The command counts towards the 64 too, so 64 data bytes are refused and 63 are the most that
  // pass.
  EXPECT_FALSE(build_dfu_cmd({kDfuDeviceInfo, Bytes(64, 0)}, 1));
  EXPECT_TRUE(build_dfu_cmd({kDfuDeviceInfo, Bytes(63, 0)}, 1));
}

}  // namespace

namespace {

TEST(HandFrameWriter, DebugRecordShowsTheRequestAsJson) {
  namespace op = vexa::orvik_proto;
  constexpr std::string_view kTarget = "vexa_device_sdk::proto::orvik::msg_builder::orvik_msg_builder";
  auto& capture = vexa::test::log_capture();
  capture.clear();
  vexa::proto::orvik::encode_enter_ota_request();
  op::UAppToMtr empty;
  (void)vexa::proto::orvik::encode_app_to_mtr(empty, 10);
  // The level is global to the process, so it is put back to Trace right after the call; left at
  // Info, tests that read debug records would find none.
  vexa::log::set_max_level(vexa::log::Level::Info);  // not admitted: no record, no JSON
  (void)vexa::proto::orvik::encode_app_to_mtr(empty, 10);
  vexa::log::set_max_level(vexa::log::Level::Trace);
  // Three messages are encoded after the clear but only two records are expected: the one encoded
  // at level Info must leave nothing. A message without fields still gives a record, with {} as
  // its JSON.
  EXPECT_EQ(capture.messages(vexa::log::Level::Debug, kTarget),
            (std::vector<std::string>{R"(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})",
                                      "encode_app_to_mtr: {}"}));
}

}  // namespace
