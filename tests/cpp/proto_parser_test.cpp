// MessageParser: frames cut from chunked streams, resynchronisation, its log records, the buffer
// limit, copies and the channel, and a property test over random chunkings with junk.
#include <gtest/gtest.h>

#include <random>

#include "proto/byte_list.hpp"
#include "proto/msg_parser.hpp"
#include "proto/proto_error.hpp"
#include "proto_test_support.hpp"

namespace {

using vexa::log::Level;
using vexa::proto::MessageParser;
using vexa::proto::MsgType;
using vexa::test::ascii;
using vexa::test::Bytes;
using vexa::test::cat;
using vexa::test::Rec;
namespace tp = vexa::tutel_proto;
namespace op = vexa::orvik_proto;

Bytes dongle_payload(std::uint32_t msg_id) {
  tp::DongleApp m;
  m.msg_id = msg_id;
  m.pairing_status = static_cast<decltype(m.pairing_status)>(3);
  return m.encode();
}

Bytes kit(std::uint32_t msg_id) { return vexa::test::kit_frame(2, 1, dongle_payload(msg_id)); }

// A DongleApp whose encoding is exactly `size` bytes (a long model text).
Bytes dongle_payload_of_size(std::size_t size) {
  for (std::size_t s = size - 12; s <= size; ++s) {
    tp::DongleApp m;
    m.device_info.emplace().model = std::string(s, 'm');
    if (m.encoded_len() == size) return m.encode();
  }
  ADD_FAILURE() << "no DongleApp of " << size << " bytes";
  return {};
}

// What a published item shows: "Dongle2App 5" (kit: direction and msg_id) or "App2Mtr".
std::string shown(const vexa::proto::ParsedMessage& item) {
  std::string text(item.message.direction_name());
  if (const auto* t = item.message.tutel()) {
    if (const auto* d = t->get_if<tp::DongleApp>()) text += " " + std::to_string(d->msg_id);
  }
  return text;
}

struct Outcome {
  std::vector<std::string> published;
  std::vector<Rec> records;  // Error and Warn records of the parser and the decode step
  Bytes left;                // bytes still buffered
};

Outcome feed(MsgType type, const std::vector<Bytes>& chunks, std::size_t buffer_max = MessageParser::kBufferMaxSize) {
  auto& capture = vexa::test::log_capture();
  MessageParser parser("dev1", type, buffer_max);
  auto rx = parser.subscribe();
  capture.clear();
  for (const auto& c : chunks) parser.receive_data(c);
  Outcome run;
  for (const auto& item : vexa::test::drain(rx)) {
    EXPECT_EQ(item.device_id, "dev1");
    run.published.push_back(shown(item));
  }
  for (auto target : {vexa::test::kEnumsTarget, vexa::test::kParserTarget}) {
    for (auto& r : vexa::test::records(target, false)) {
      if (r.level == Level::Error || r.level == Level::Warn) run.records.push_back(std::move(r));
    }
  }
  const auto left = parser.buffered();
  run.left.assign(left.begin(), left.end());
  return run;
}

std::string hex(const Bytes& b) { return vexa::proto::hex_list(b); }
std::string dec(const Bytes& b) { return vexa::proto::decimal_list(b); }
Bytes slice(const Bytes& b, std::size_t from, std::size_t to = std::string::npos) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

std::string crc16_failure(const Bytes& frame, std::uint16_t computed) {
  char text[96];
  std::snprintf(text, sizeof text, "CRC16 verification failed, expected: %04X, calculated: %04X, expected_length: %zu",
                frame[frame.size() - 2] | frame[frame.size() - 1] << 8, computed, frame.size());
  return std::string(text) + ", buffer: " + hex(frame);
}

TEST(ByteLists, ThreeForms) {
  const Bytes b{81, 88, 10};
  EXPECT_EQ(vexa::proto::decimal_list(b), "[81, 88, 10]");
  EXPECT_EQ(vexa::proto::hex_list(b), "[51, 58, 0a]");
  EXPECT_EQ(vexa::proto::short_hex_list(b), "[51, 58, a]");
  EXPECT_EQ(vexa::proto::decimal_list({}), "[]");
  EXPECT_EQ(vexa::proto::decimal_list(Bytes{0, 255, 100, 9}), "[0, 255, 100, 9]");
  EXPECT_EQ(vexa::proto::hex_list(Bytes{0, 255}), "[00, ff]");
}

TEST(MessageParser, ConstructionRecord) {
  auto& capture = vexa::test::log_capture();
  struct Case {
    MsgType type;
    std::string record;
  };
  const Case cases[] = {
      {MsgType::Tutel, "ParserType: Tutel, Project ID: 0xc, Header version: 2, header_prefix: [51, 58, 56, 54, 2, c]"},
      {MsgType::Orvik, "ParserType: Orvik, Project ID: 0xa, Header version: 0, header_prefix: [5a, 6d, 56, 4c]"},
      {MsgType::Pellow,
       "ParserType: Pellow, Project ID: 0x0, Header version: 0, header_prefix: [51, 58, 56, 54, 0, 0]"},
      {MsgType::Ilvo,
       "ParserType: Ilvo, Project ID: 0x10, Header version: 2, header_prefix: [51, 58, 56, 54, 2, 10, 1]"},
      {MsgType::Quorin,
       "ParserType: Quorin, Project ID: 0x1, Header version: 1, header_prefix: [51, 58, 56, 54, 1, 1]"},
  };
  for (const auto& c : cases) {
    capture.clear();
    auto parser = vexa::proto::message_parser_new("d", c.type);
    EXPECT_EQ(capture.messages(Level::Debug, vexa::test::kParserTarget), std::vector<std::string>{c.record});
  }
}

TEST(MessageParser, Cases) {
  const Bytes k5 = kit(5), k6 = kit(6), k7 = kit(7);
  const Bytes junk3{1, 2, 3};
  const Bytes junk16 = ascii("junk-junk-junk-j");
  Bytes bad = k5;
  bad[bad.size() - 1] ^= 0xFF;
  // The length field says 12 more bytes than the frame holds: the frames after it are taken as
  // its rest, fail its check value, and are found again by the resync.
  Bytes long_len = k5;
  long_len[6] = static_cast<std::uint8_t>(long_len[6] + 12);
  const Bytes long_len_seen = slice(cat({long_len, k6, k7}), 0, k5.size() + 12);
  Bytes cut_varint = vexa::test::kit_frame(2, 1, {0x08, 0x80, 0x80});
  const Bytes halvec = vexa::test::kit_frame(2, 1, dongle_payload(1), 11);
  const Bytes quorin = vexa::test::v1_frame(1, {1, 2, 3});
  const Bytes dunmar = vexa::test::v2_long_frame(2, 1, 2, {4, 5});
  // Five payload bytes: an undeclared field (6, varint 128) and an empty hand_info_req.
  const Bytes hand = vexa::test::hand_frame(2, 3, {0x30, 0x80, 0x01, 0x1A, 0x00});
  Bytes hand_bad = hand;
  hand_bad[9] ^= 0x01;
  const std::uint32_t hand_bad_crc = vexa::test::ref_crc32_words(slice(hand_bad, 0, 16));
  char crc32_text[96];
  std::snprintf(crc32_text, sizeof crc32_text,
                "CRC32 verification failed, expected: %02X%02X%02X%02X, calculated: %08X", hand[16], hand[17], hand[18],
                hand[19], hand_bad_crc);
  // A whole Dongle2App frame inside a bytes field, in a frame from the dongle to a sensor (checked,
  // not decoded) and in a payload the schema refuses (a field of wire type 7 after it): neither
  // inner frame was sent, and the frame after the carrier is still found.
  tp::DongleApp carrier;
  carrier.setup_info.emplace().mac_address = kit(99);
  const Bytes to_sensor = vexa::test::kit_frame(2, 3, carrier.encode());
  const Bytes refused_payload = cat({carrier.encode(), Bytes{0x0F}});
  const Bytes refused = vexa::test::kit_frame(2, 1, refused_payload);
  const std::string mismatch = "Proto header is mismatch, drop the message, buffer: ";
  const std::string kit_prefix = "header_prefix: [81, 88, 86, 84, 2, 12]";

  struct Case {
    const char* name;
    MsgType type;
    std::vector<Bytes> chunks;
    std::vector<std::string> published;
    std::vector<Rec> records;
    Bytes left;
  };
  const Case cases[] = {
      {"two frames in one chunk", MsgType::Tutel, {cat({k5, k6})}, {"Dongle2App 5", "Dongle2App 6"}, {}, {}},
      {"split after the header", MsgType::Tutel, {slice(k5, 0, 13), slice(k5, 13)}, {"Dongle2App 5"}, {}, {}},
      {"split inside the prefix", MsgType::Tutel, {slice(k5, 0, 3), slice(k5, 3)}, {"Dongle2App 5"}, {}, {}},
      {"byte by byte", MsgType::Tutel,
       [&] {
         std::vector<Bytes> one;
         for (auto b : cat({k5, k6})) one.push_back({b});
         return one;
       }(),
       {"Dongle2App 5", "Dongle2App 6"}, {}, {}},
      {"three junk bytes first", MsgType::Tutel, {cat({junk3, k5})}, {"Dongle2App 5"},
       {{Level::Warn, "Found header at index: 3, unexpected_data: [1, 2, 3]"}}, {}},
      {"junk between frames", MsgType::Tutel, {cat({k5, junk3, k6})}, {"Dongle2App 5", "Dongle2App 6"},
       {{Level::Warn, "Found header at index: 3, unexpected_data: [1, 2, 3]"}}, {}},
      // The prefix split by the chunk boundary survives the junk before it.
      {"junk ending in a prefix start", MsgType::Tutel, {cat({junk16, slice(k5, 0, 2)}), slice(k5, 2)},
       {"Dongle2App 5"}, {{Level::Warn, mismatch + hex(junk16)}, {Level::Warn, kit_prefix}}, {}},
      {"junk ending in five prefix bytes", MsgType::Tutel, {cat({junk16, slice(k5, 0, 5)}), slice(k5, 5)},
       {"Dongle2App 5"}, {{Level::Warn, mismatch + hex(junk16)}, {Level::Warn, kit_prefix}}, {}},
      // A header cut off after junk waits for its rest.
      {"five junk bytes and eight header bytes", MsgType::Tutel,
       {cat({Bytes{9, 9, 9, 9, 9}, slice(k5, 0, 8)}), slice(k5, 8)}, {"Dongle2App 5"},
       {{Level::Warn, "Found header at index: 5, unexpected_data: [9, 9, 9, 9, 9]"}}, {}},
      {"junk only", MsgType::Tutel, {junk16}, {},
       {{Level::Warn, mismatch + hex(junk16)}, {Level::Warn, kit_prefix}}, {}},
      {"junk no longer than a header is kept", MsgType::Tutel, {slice(junk16, 0, 11)}, {}, {}, slice(junk16, 0, 11)},
      {"bad check value, then a good frame", MsgType::Tutel, {cat({bad, k6})}, {"Dongle2App 6"},
       {{Level::Error, crc16_failure(bad, vexa::test::ref_crc16(slice(bad, 0, bad.size() - 2)))},
        {Level::Error, "CRC verification failed"}},
       {}},
      {"corrupted length", MsgType::Tutel, {long_len, k6, k7}, {"Dongle2App 6", "Dongle2App 7"},
       {{Level::Error, crc16_failure(long_len_seen, vexa::test::ref_crc16(slice(long_len_seen, 0, long_len_seen.size() - 2)))},
        {Level::Error, "CRC verification failed"}},
       {}},
      {"kit frame app to app", MsgType::Tutel, {vexa::test::kit_frame(1, 1, {})}, {},
       {{Level::Error, "Failed to parse message, error: InvalidDestinationModule(Tutel, 1)"}}, {}},
      {"kit frame dongle to sensor, then a good one", MsgType::Tutel, {cat({vexa::test::kit_frame(2, 3, {}), k6})},
       {"Dongle2App 6"}, {{Level::Error, "Failed to parse message, error: InvalidModule(Tutel, 2, 3)"}}, {}},
      {"frame inside a frame to a sensor", MsgType::Tutel, {cat({to_sensor, k6})}, {"Dongle2App 6"},
       {{Level::Error, "Failed to parse message, error: InvalidModule(Tutel, 2, 3)"}}, {}},
      {"frame inside a payload that does not decode", MsgType::Tutel, {cat({refused, k6})}, {"Dongle2App 6"},
       {{Level::Error, "Decoding error for type vexa_device_sdk::generated::tutel_proto::DongleApp: " +
                           dec(refused_payload)},
        {Level::Error, "Failed to parse message, error: " +
                           vexa::proto::debug_text(vexa::proto::ProtoError(
                               vexa::proto::DecodingError{tp::DongleApp::decode(refused_payload).error()}))}},
       {}},
      {"kit payload that does not decode", MsgType::Tutel, {cut_varint}, {},
       {{Level::Error, "Decoding error for type vexa_device_sdk::generated::tutel_proto::DongleApp: [8, 128, 128]"},
        {Level::Error, "Failed to parse message, error: " +
                           vexa::proto::debug_text(vexa::proto::ProtoError(vexa::proto::DecodingError{
                               tp::DongleApp::decode(Bytes{0x08, 0x80, 0x80}).error()}))}},
       {}},
      {"Halvec frames are verified, not decoded", MsgType::Halvec, {halvec}, {},
       {{Level::Error, "Failed to parse message, error: UnknownProtoType(Halvec)"}}, {}},
      {"version 1 frame", MsgType::Quorin, {quorin}, {},
       {{Level::Error, "Failed to parse message, error: UnknownProtoType(Quorin)"}}, {}},
      {"12-byte header frame", MsgType::Dunmar, {dunmar}, {},
       {{Level::Error, "Failed to parse message, error: UnknownProtoType(Dunmar)"}}, {}},
      {"kit frame to a Halvec parser", MsgType::Halvec, {k5}, {},
       {{Level::Warn, mismatch + hex(k5)}, {Level::Warn, "header_prefix: [81, 88, 86, 84, 2, 11]"}}, {}},
      {"hand frame byte by byte", MsgType::Orvik,
       [&] {
         std::vector<Bytes> one;
         for (auto b : hand) one.push_back({b});
         return one;
       }(),
       {"App2Mtr"}, {}, {}},
      {"hand frame with a bad check value", MsgType::Orvik, {cat({hand_bad, hand})}, {"App2Mtr"},
       {{Level::Error, crc32_text}, {Level::Error, "CRC verification failed"}}, {}},
      {"hand frame between invalid modules", MsgType::Orvik, {vexa::test::hand_frame(1, 5, {})}, {},
       {{Level::Error, "Failed to parse message, error: InvalidModule(Orvik, 5, 1)"}}, {}},
      {"hand frame to a motor board by id", MsgType::Orvik, {vexa::test::hand_frame(20, 3, {})}, {},
       {{Level::Error, "Failed to parse message, error: InvalidModule(Orvik, 3, 20)"}}, {}},
      {"empty chunk", MsgType::Tutel, {Bytes{}}, {}, {{Level::Error, "Data should not be empty"}}, {}},
  };
  for (const auto& c : cases) {
    const Outcome run = feed(c.type, c.chunks);
    EXPECT_EQ(run.published, c.published) << c.name;
    EXPECT_EQ(run.records, vexa::test::by_level(c.records, false)) << c.name;
    EXPECT_EQ(run.left, c.left) << c.name;
  }
}

TEST(MessageParser, StateWhileWaiting) {
  const Bytes k5 = kit(5);
  auto& capture = vexa::test::log_capture();
  MessageParser parser("dev1", MsgType::Tutel);
  capture.clear();
  parser.receive_data(slice(k5, 0, 5));
  EXPECT_EQ(parser.expected_length(), 0u);
  parser.receive_data(slice(k5, 5, 12));
  EXPECT_EQ(parser.expected_length(), k5.size());
  parser.receive_data(slice(k5, 12));
  EXPECT_EQ(parser.expected_length(), 0u);
  EXPECT_TRUE(parser.buffered().empty());
  EXPECT_EQ(vexa::test::records(vexa::test::kParserTarget),
            (std::vector<Rec>{
                {Level::Trace, "Buffer length: 5"},
                {Level::Trace, "Expected length: " + std::to_string(k5.size()) + ", buffer length: 12"},
                {Level::Trace, "CRC verification passed, buffer: " + hex(k5)},
                {Level::Trace, "Source module: 2, Destination module: 1, payload: " + dec(dongle_payload(5))},
            }));

  // A hand frame with five payload bytes needs all 20 bytes; padding is counted.
  const Bytes hand = vexa::test::hand_frame(2, 3, {0x0A, 0x03, 0x08, 0xAC, 0x02});
  MessageParser hp("dev1", MsgType::Orvik);
  hp.receive_data(slice(hand, 0, 19));
  EXPECT_EQ(hp.expected_length(), 20u);
  EXPECT_EQ(hp.pad_len(), 3u);
  auto rx = hp.subscribe();
  capture.clear();
  hp.receive_data(slice(hand, 19));
  EXPECT_EQ(vexa::test::drain(rx).size(), 1u);
  EXPECT_EQ(capture.messages(Level::Trace, vexa::test::kParserTarget),
            (std::vector<std::string>{
                "CRC verification passed, buffer: " + hex(hand),
                "Source module: 3, Destination module: 2, payload: [10, 3, 8, 172, 2], payload_len=5"}));
}

TEST(MessageParser, TraceBetweenFramesAndAfterResync) {
  const Bytes k5 = kit(5), k6 = kit(6);
  Bytes bad = k5;
  bad.back() ^= 1;
  auto& capture = vexa::test::log_capture();
  MessageParser parser("dev1", MsgType::Tutel);
  capture.clear();
  parser.receive_data(cat({bad, k6, Bytes{7}}));
  EXPECT_EQ(capture.messages(Level::Trace, vexa::test::kParserTarget),
            (std::vector<std::string>{"parsing next message", "CRC verification passed, buffer: " + hex(k6),
                                      "Source module: 2, Destination module: 1, payload: " + dec(dongle_payload(6))}));
  // The stray byte after the frame waits.
  EXPECT_EQ(Bytes(parser.buffered().begin(), parser.buffered().end()), Bytes{7});
}

// The end of a stream: a frame whose length field was cut or corrupted holds the frames behind
// it until that many bytes have come; when none will come, they are framed now, and what made no
// frame is dropped with one record.
TEST(MessageParser, EndOfStreamFramesWhatIsHeldAndCountsTheRest) {
  const Bytes k5 = kit(5), k6 = kit(6), k7 = kit(7);
  ASSERT_EQ(k6.size(), 17u);  // the cuts below are inside a frame
  Bytes long_len = k5;        // says 256 more bytes than it has: holds what follows
  long_len[7] = static_cast<std::uint8_t>(long_len[7] + 1);
  Bytes hand_long = vexa::test::hand_frame(2, 3, {0x30, 0x80, 0x01, 0x1A, 0x00});
  const Bytes hand = hand_long;
  hand_long[6] = 0x40;  // big-endian length: 16 KiB more
  const Bytes junk11 = ascii("junk-junk-j");
  auto dropped = [](std::size_t n) {
    return std::vector<Rec>{
        {Level::Warn, "End of stream, dropped " + std::to_string(n) + " held bytes that made no frame"}};
  };
  struct Case {
    const char* name;
    MsgType type;
    std::vector<Bytes> chunks;
    std::vector<std::string> published;  // at the end of the stream
    std::vector<Rec> records;            // Warn and Error records the end writes
  };
  const Case cases[] = {
      {"corrupted length holding two frames",
       MsgType::Tutel,
       {long_len, k6, k7},
       {"Dongle2App 6", "Dongle2App 7"},
       dropped(long_len.size())},
      {"corrupted length holding a frame and a cut one",
       MsgType::Tutel,
       {long_len, k6, slice(k7, 0, 15)},
       {"Dongle2App 6"},
       dropped(long_len.size() + 15)},
      {"a held frame inside a held frame",
       MsgType::Tutel,
       {long_len, long_len, k6},
       {"Dongle2App 6"},
       dropped(2 * long_len.size())},
      {"hand frame with a corrupted length",
       MsgType::Orvik,
       {hand_long, hand, hand},
       {"App2Mtr", "App2Mtr"},
       dropped(hand_long.size())},
      {"a frame cut by the end", MsgType::Tutel, {k5, slice(k6, 0, 14)}, {}, dropped(14)},
      {"a header cut by the end", MsgType::Tutel, {slice(k6, 0, 9)}, {}, dropped(9)},
      {"junk no longer than a header", MsgType::Tutel, {junk11}, {}, dropped(11)},
      {"nothing held", MsgType::Tutel, {k5}, {}, {}},
  };
  auto& capture = vexa::test::log_capture();
  for (const auto& c : cases) {
    MessageParser parser("dev1", c.type);
    auto rx = parser.subscribe();
    for (const auto& chunk : c.chunks) parser.receive_data(chunk);
    vexa::test::drain(rx);  // what came before the end is the cases above's
    capture.clear();
    parser.end_of_stream();
    std::vector<std::string> published;
    for (const auto& item : vexa::test::drain(rx)) published.push_back(shown(item));
    EXPECT_EQ(published, c.published) << c.name;
    std::vector<Rec> records;
    for (auto& r : vexa::test::records(vexa::test::kParserTarget, false)) {
      if (r.level == Level::Error || r.level == Level::Warn) records.push_back(std::move(r));
    }
    EXPECT_EQ(records, vexa::test::by_level(c.records, false)) << c.name;
    EXPECT_TRUE(parser.buffered().empty()) << c.name;
    EXPECT_EQ(parser.expected_length(), 0u) << c.name;
    // The parser takes a new stream from a clean start.
    parser.receive_data(c.type == MsgType::Orvik ? hand : k7);
    ASSERT_EQ(vexa::test::drain(rx).size(), 1u) << c.name;
  }
}

// The largest kit frame fills 65548 bytes; a chunk that would pass the limit is fed in slices.
TEST(MessageParser, BufferLimitBoundary) {
  const Bytes big = vexa::test::kit_frame(2, 1, dongle_payload_of_size(65535));
  ASSERT_EQ(big.size(), 65548u);
  // Exactly 81920 bytes in all: accepted as one chunk.
  {
    Bytes rest = cat({slice(big, 65000), Bytes(16920 - (big.size() - 65000), 0)});
    ASSERT_EQ(rest.size(), 16920u);
    const Outcome run = feed(MsgType::Tutel, {slice(big, 0, 65000), rest});
    EXPECT_EQ(run.published, std::vector<std::string>{"Dongle2App 0"});
    EXPECT_EQ(run.left.size(), 16920u - 548u);  // zeros after a frame wait for more
  }
  // One byte more: the big frame and the frame after it still come out.
  {
    const std::size_t second_len = 16921 - (big.size() - 65000);
    const Bytes second = vexa::test::kit_frame(2, 1, dongle_payload_of_size(second_len - 13));
    ASSERT_EQ(second.size(), second_len);
    const Outcome run = feed(MsgType::Tutel, {slice(big, 0, 65000), cat({slice(big, 65000), second})});
    EXPECT_EQ(run.published, (std::vector<std::string>{"Dongle2App 0", "Dongle2App 0"}));
    EXPECT_TRUE(run.records.empty());
    EXPECT_TRUE(run.left.empty());
  }
}

// A frame that cannot complete within the limit fills the buffer: that buffer alone is dropped,
// with the out-of-space record, and the rest of the chunk is still read.
TEST(MessageParser, FrameLargerThanTheBufferIsDropped) {
  const Bytes huge = vexa::test::kit_frame(2, 1, Bytes(100, 0x55));
  const Bytes k6 = kit(6);
  // A whole Dongle2App frame inside a bytes field, in a frame from the dongle to a sensor (checked,
  // not decoded) and in a payload the schema refuses (a field of wire type 7 after it): neither
  // inner frame was sent, and the frame after the carrier is still found.
  tp::DongleApp carrier;
  carrier.setup_info.emplace().mac_address = kit(99);
  const Bytes to_sensor = vexa::test::kit_frame(2, 3, carrier.encode());
  const Bytes refused_payload = cat({carrier.encode(), Bytes{0x0F}});
  const Bytes refused = vexa::test::kit_frame(2, 1, refused_payload);
  const std::string mismatch = "Proto header is mismatch, drop the message, buffer: ";
  const Outcome run = feed(MsgType::Tutel, {cat({huge, k6})}, 64);
  EXPECT_EQ(run.published, std::vector<std::string>{"Dongle2App 6"});
  EXPECT_EQ(run.records,
            vexa::test::by_level(
                {{Level::Error, "Buffer is out of space. (BUFFER_MAX_SIZE = 64), buffer length: 64, data len: " +
                                    std::to_string(huge.size() - 64 + k6.size())},
                 {Level::Warn, "Found header at index: " + std::to_string(huge.size() - 64) +
                                   ", unexpected_data: " + dec(slice(huge, 64))}},
                false));
  EXPECT_TRUE(run.left.empty());
}

TEST(MessageParser, PellowNeverReadsOrDecodes) {
  auto& capture = vexa::test::log_capture();
  MessageParser parser("p", MsgType::Pellow);
  auto rx = parser.subscribe();
  capture.clear();
  const Bytes prefix{'Q', 'X', 'V', 'T', 0, 0};
  for (const Bytes& chunk : {prefix, cat({prefix, Bytes{5, 0, 1, 2}}), Bytes{1}, Bytes(70000, 'Q')}) {
    parser.receive_data(chunk);
  }
  EXPECT_TRUE(parser.buffered().empty());
  EXPECT_TRUE(vexa::test::drain(rx).empty());
  EXPECT_TRUE(capture.messages(Level::Error, vexa::test::kParserTarget).empty());
  EXPECT_EQ(capture.messages(Level::Trace, vexa::test::kParserTarget).front(),
            "No frame layout for ParserType: Pellow, dropped 6 bytes");
}

TEST(MessageParser, CopiesShareTheChannelNotTheBuffer) {
  const Bytes k5 = kit(5), k6 = kit(6);
  MessageParser parser("dev1", MsgType::Tutel);
  auto rx = parser.subscribe();
  parser.receive_data(slice(k5, 0, 14));
  MessageParser copy = parser;
  parser.receive_data(slice(k5, 14));
  EXPECT_EQ(copy.buffered().size(), 14u);
  EXPECT_EQ(copy.expected_length(), k5.size());
  copy.receive_data(cat({slice(k5, 14), k6}));
  std::vector<std::string> got;
  for (const auto& item : vexa::test::drain(rx)) got.push_back(shown(item));
  EXPECT_EQ(got, (std::vector<std::string>{"Dongle2App 5", "Dongle2App 5", "Dongle2App 6"}));
  EXPECT_TRUE(parser.buffered().empty());
  EXPECT_TRUE(copy.buffered().empty());
}

TEST(MessageParser, ChannelHoldsNothingForAbsentReceivers) {
  MessageParser parser("dev1", MsgType::Tutel);
  EXPECT_EQ(parser.subscribe().try_recv().error(), vexa::utils::TryRecvError(vexa::utils::Empty{}));
  parser.receive_data(kit(1));  // nobody listens: sent and gone
  auto rx = parser.subscribe();
  parser.receive_data(kit(2));
  auto item = rx.try_recv_shared();
  ASSERT_TRUE(item);
  EXPECT_EQ(shown(**item), "Dongle2App 2");
  // Once the only receiver has it, nothing else holds the message: the parser keeps no
  // receiver of its own that would pin it in the channel.
  EXPECT_EQ(item->use_count(), 1);
  EXPECT_TRUE(vexa::test::drain(rx).empty());
}

TEST(MessageParser, SlowReceiverLearnsHowManyItLost) {
  MessageParser parser("dev1", MsgType::Tutel);
  auto rx = parser.subscribe();
  const Bytes k = kit(9);
  Bytes many;
  for (std::size_t i = 0; i < MessageParser::kChannelCapacity + 3; ++i) {
    many.insert(many.end(), k.begin(), k.end());
    if (many.size() > 60000) {
      parser.receive_data(many);
      many.clear();
    }
  }
  parser.receive_data(many);
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), vexa::utils::TryRecvError(vexa::utils::Lagged{3}));
  EXPECT_EQ(vexa::test::drain(rx).size(), MessageParser::kChannelCapacity);
}

// Junk with no header prefix in it, even together with the frame that follows it.
Bytes junk_before(const Bytes& prefix, std::mt19937& rng) {
  for (;;) {
    Bytes junk(rng() % 40);
    for (auto& b : junk) {
      // Mostly prefix bytes, so that partial prefixes and near misses are common.
      b = rng() % 2 ? prefix[rng() % prefix.size()] : static_cast<std::uint8_t>(rng());
    }
    const Bytes probe = cat({junk, prefix});
    if (std::search(probe.begin(), probe.end(), prefix.begin(), prefix.end()) ==
        probe.end() - static_cast<std::ptrdiff_t>(prefix.size())) {
      return junk;
    }
  }
}

TEST(MessageParserProperty, RandomChunksAndJunkYieldEveryFrameInOrder) {
  std::mt19937 rng(6102);
  auto& capture = vexa::test::log_capture();
  for (MsgType type : {MsgType::Tutel, MsgType::Orvik}) {
    const auto layout = vexa::proto::frame_layout(type);
    const Bytes prefix(layout.prefix().begin(), layout.prefix().end());
    for (int round = 0; round < 150; ++round) {
      MessageParser parser("p", type);
      auto rx = parser.subscribe();
      capture.clear();
      Bytes stream;
      std::vector<std::uint32_t> sent;
      const int frames = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < frames; ++i) {
        if (rng() % 2) {
          const Bytes junk = junk_before(prefix, rng);
          stream.insert(stream.end(), junk.begin(), junk.end());
        }
        const std::uint32_t id = rng() % 100000;
        sent.push_back(id);
        Bytes frame;
        if (type == MsgType::Tutel) {
          tp::DongleApp m;
          m.msg_id = id;
          m.device_info.emplace().model = std::string(rng() % 300, 'x');
          frame = vexa::test::kit_frame(2, 1, m.encode());
        } else {
          op::UMtrToApp m;  // sys_log with a text of random length, the id as its time stamp
          auto& log = m.sys_log.emplace();
          log.time_stamp = id;
          log.message = std::string(rng() % 300, 'y');
          frame = vexa::test::hand_frame(3, 2, m.encode());
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
      }
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
        parser.receive_data(std::span(stream).subspan(at, n));
        at += n;
      }
      std::vector<std::uint32_t> got;
      for (const auto& item : vexa::test::drain(rx)) {
        if (const auto* t = item.message.tutel()) got.push_back(t->get_if<tp::DongleApp>()->msg_id);
        if (const auto* o = item.message.orvik()) got.push_back(o->get_if<op::UMtrToApp>()->sys_log->time_stamp);
      }
      ASSERT_EQ(got, sent) << vexa::enum_name(type) << " round " << round;
      ASSERT_TRUE(capture.messages(Level::Error, vexa::test::kParserTarget).empty()) << round;
    }
  }
}

}  // namespace

namespace {

// A hand message is published whatever its JSON; the JSON is made only for the Debug record.
TEST(MessageParser, HandMessagesAndTheirJson) {
  auto& capture = vexa::test::log_capture();
  struct Case {
    Bytes payload;
    vexa::log::Level max_level;
    std::vector<Rec> records;  // Warn and Debug
  };
  const Bytes bad_enum{0x0A, 0x03, 0x08, 0xAC, 0x02};  // ota_operation_request.cmd_code 300
  const Case cases[] = {
      {{}, Level::Trace, {{Level::Debug, R"(Decoded message: {"Orvik":{"App2Mtr":{}}})"}}},
      {{0x0A, 0x02, 0x08, 0x01},
       Level::Debug,
       {{Level::Debug,
         R"(Decoded message: {"Orvik":{"App2Mtr":{"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}}}})"}}},
      {bad_enum,
       Level::Trace,
       {{Level::Warn, R"(Decoded message published without its JSON text, error: JsonError("Invalid variant 300"))"}}},
      {bad_enum, Level::Info, {}},  // no record will show it: not rendered, no warning
  };
  for (const auto& c : cases) {
    MessageParser parser("dev1", MsgType::Orvik);
    auto rx = parser.subscribe();
    capture.clear();
    vexa::log::set_max_level(c.max_level);
    parser.receive_data(vexa::test::hand_frame(2, 3, c.payload));
    vexa::log::set_max_level(Level::Trace);
    const auto items = vexa::test::drain(rx);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].device_id, "dev1");
    ASSERT_NE(items[0].message.orvik(), nullptr);
    const auto* m = items[0].message.orvik()->get_if<op::UAppToMtr>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->encode(), c.payload);
    std::vector<Rec> got;
    for (auto& r : vexa::test::records(vexa::test::kParserTarget, false)) {
      if (r.level == Level::Warn || (r.level == Level::Debug && !r.text.starts_with("ParserType"))) got.push_back(r);
    }
    EXPECT_EQ(got, vexa::test::by_level(c.records, false));
  }
}

}  // namespace
