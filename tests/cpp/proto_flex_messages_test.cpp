// Flex-only sensor frames decoded into recycled messages: the payloads taken decode as the general
// decoding decodes them, the others are left to it, and a recycled message is reused only once
// nothing refers to it, with nothing of its last frame left over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/decode_dispatch.hpp"
#include "proto/flex_messages.hpp"
#include "proto/msg_parser.hpp"
#include "proto_test_support.hpp"

namespace {

using vexa::proto::decode_flex_sensor_message;
using vexa::proto::idle_flex_sensor_messages;
using vexa::test::Bytes;
using vexa::test::cat;
namespace tp = vexa::tutel_proto;

Bytes flex_payload(std::uint32_t seq, std::vector<Bytes> parts, int error = 0) {
  tp::SensorApp m;
  auto& flex = m.flex_data.emplace();
  flex.seq_num = seq;
  flex.error = static_cast<tp::ConfigErr>(error);
  flex.channel_adc_value = std::move(parts);
  return m.encode();
}

// Field 22 around `body`, which must be shorter than 128 bytes.
Bytes flex_field(const Bytes& body) { return cat({{0xB2, 0x01, static_cast<std::uint8_t>(body.size())}, body}); }

const Bytes kAdc = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0xFF, 0xFF};

// What the general decoding gives for a sensor frame's payload.
vexa::proto::TutelMessage general(const Bytes& payload) {
  auto decoded = vexa::proto::decode_tutel_message(3, 1, payload);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::move(*decoded) : vexa::proto::TutelMessage(tp::SensorApp{});
}

TEST(FlexSensorMessages, TakenPayloadsDecodeAsTheGeneralDecodingDoes) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Bytes ten_byte_seq = {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const Bytes negative_error = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const Case cases[] = {
      {"one frame of six channels", flex_payload(7, {kAdc})},
      {"error set, seq_num 0", flex_payload(0, {kAdc}, 3)},
      {"several byte strings, one empty", flex_payload(1u << 31, {{1, 2}, {}, {3, 4, 5}})},
      {"eight byte strings", flex_payload(5, std::vector<Bytes>(8, Bytes{9}))},
      {"no fields", flex_field({})},
      {"seq_num repeated: the last counts", flex_field({0x10, 0x01, 0x22, 0x01, 0x07, 0x10, 0x02})},
      {"seq_num beyond 32 bits", flex_field(ten_byte_seq)},
      {"negative error", flex_field(negative_error)},
  };
  for (const Case& c : cases) {
    auto taken = decode_flex_sensor_message("dev", 3, 1, c.payload);
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(taken->device_id, "dev") << c.name;
    ASSERT_TRUE(taken->message.tutel()) << c.name;
    EXPECT_EQ(*taken->message.tutel(), general(c.payload)) << c.name;
  }
}

TEST(FlexSensorMessages, OtherFramesAreLeftToTheGeneralDecoding) {
  struct Case {
    const char* name;
    std::uint8_t source, destination;
    Bytes payload;
  };
  tp::SensorApp with_id;
  with_id.msg_id = 4;
  with_id.flex_data.emplace().seq_num = 1;
  tp::SensorApp afe;
  afe.afe_data.emplace().seq_num = 1;
  const Bytes flex = flex_payload(7, {kAdc});
  const Case cases[] = {
      {"from the dongle", 2, 1, flex},
      {"to the sensor", 1, 3, flex},
      {"another field beside flex_data", 3, 1, with_id.encode()},
      {"AFE data", 3, 1, afe.encode()},
      {"flex_data twice", 3, 1, cat({flex, flex})},
      {"bytes after flex_data", 3, 1, cat({flex, {0x08}})},
      {"unknown field in flex_data", 3, 1, flex_field({0x18, 0x01})},
      {"seq_num of the wrong wire type", 3, 1, flex_field({0x15, 1, 2, 3, 4})},
      {"byte string beyond flex_data", 3, 1, flex_field({0x22, 0x05, 1})},
      {"flex_data beyond the payload", 3, 1, {0xB2, 0x01, 0x09, 0x10}},
      {"nine byte strings", 3, 1, flex_payload(5, std::vector<Bytes>(9, Bytes{9}))},
      {"empty payload", 3, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_flex_sensor_message("dev", c.source, c.destination, c.payload)) << c.name;
  }
}

TEST(FlexSensorMessages, AMessageIsReusedOnlyOnceNothingRefersToIt) {
  auto first = decode_flex_sensor_message("dev", 3, 1, flex_payload(1, {{1}, {2, 3}, {4, 5, 6}}));
  ASSERT_TRUE(first);
  // A record keeps the message through a pointer into it; a weak reference keeps its slot.
  std::shared_ptr<const tp::FlexData> record(first, &*first->message.tutel()->get_if<tp::SensorApp>()->flex_data);
  std::weak_ptr<const vexa::proto::ParsedMessage> watch = first;
  // Another frame gets a message of its own. Counted from here: that message may come from idle
  // ones that earlier tests of this process left.
  const Bytes second_payload = flex_payload(2, {kAdc});
  auto second = decode_flex_sensor_message("dev", 3, 1, second_payload);
  ASSERT_TRUE(second);
  const std::size_t idle = idle_flex_sensor_messages();
  first.reset();
  EXPECT_EQ(idle_flex_sensor_messages(), idle);
  EXPECT_EQ(record->seq_num, 1u);
  EXPECT_EQ(record->channel_adc_value, (std::vector<Bytes>{{1}, {2, 3}, {4, 5, 6}}));

  record.reset();
  EXPECT_EQ(idle_flex_sensor_messages(), idle);
  watch.reset();
  ASSERT_EQ(idle_flex_sensor_messages(), idle + 1);

  // The next frame takes the idle message, and nothing of the three byte strings stays.
  const Bytes third_payload = flex_payload(3, {{7, 8}}, 2);
  auto third = decode_flex_sensor_message("other", 3, 1, third_payload);
  ASSERT_TRUE(third);
  EXPECT_EQ(idle_flex_sensor_messages(), idle);
  EXPECT_EQ(third->device_id, "other");
  EXPECT_EQ(*third->message.tutel(), general(third_payload));
  EXPECT_EQ(*second->message.tutel(), general(second_payload));
}

TEST(FlexSensorMessages, TheParserPublishesThemInOrderWithOtherMessages) {
  vexa::proto::MessageParser parser("dev1", vexa::proto::MsgType::Tutel);
  auto rx = parser.subscribe();
  tp::SensorApp afe;
  afe.afe_data.emplace().seq_num = 9;
  const std::vector<Bytes> payloads = {flex_payload(1, {kAdc}), afe.encode(), flex_payload(2, {kAdc})};
  Bytes stream;
  for (const Bytes& p : payloads) stream = cat({stream, vexa::test::kit_frame(3, 1, p)});
  parser.receive_data(stream);
  const auto items = vexa::test::drain(rx);
  ASSERT_EQ(items.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(items[i].device_id, "dev1");
    EXPECT_EQ(*items[i].message.tutel(), general(payloads[i])) << i;
  }
}

}  // namespace
