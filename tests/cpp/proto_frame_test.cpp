// Frame layouts of every family, frame lengths, and both check values against independent ones.
#include <gtest/gtest.h>

#include <random>

#include "proto/frame_format.hpp"
#include "proto_test_support.hpp"
#include "utils/crc.hpp"

namespace {

using vexa::proto::MsgType;
using vexa::test::ascii;
using vexa::test::Bytes;

// Checks the two checksums of a frame and the arithmetic of its layout. The checksum functions and
// the slower reference versions are first held to the same fixed values; random inputs are then
// compared between the two, which means something only because the references passed the first
// test. The layout tests look up each family's prefix, version and header length, and then work
// out whole frame lengths from such a layout and a payload size.
TEST(FrameCrc, CatalogueVectors) {
  // Check values of these inputs as python3-crcmod computes them: its predefined "modbus", and
  // "crc-32-mpeg" over the input zero-padded to whole words with each word's bytes reversed.
  Bytes all(256);
  // Puts each byte value in once. The counter is an int because a std::uint8_t would wrap from 255
  // to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  struct Case {
    Bytes data;
    std::uint16_t crc16;
    std::uint32_t crc32;
  };
  // Empty input returns the starting value, all ones, in both checks. Lengths 3, 7, 9 and 11 are
  // not multiples of four and so exercise the zero padding of crc32_words: "abc" is treated as 61
  // 62 63 00.
  const Case cases[] = {
      {{}, 0xFFFF, 0xFFFFFFFF},
      {ascii("123456789"), 0x4B37, 0xAFF19057},
      {ascii("abc"), 0x5749, 0xE1208697},
      {{'Q', 'X', 'V', 'T', 0x02, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00}, 0x7221, 0x21331762},
      {{'Z', 'm', 'V', 'L', 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01}, 0xEBD9, 0x0C02EB0E},
      {Bytes(7, 0xFF), 0x8015, 0x48647D00},
      {all, 0xDE6C, 0xB7EC66F4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::utils::crc16_modbus(c.data), c.crc16) << c.data.size();
    EXPECT_EQ(vexa::utils::crc32_words(c.data), c.crc32) << c.data.size();
    EXPECT_EQ(vexa::test::ref_crc16(c.data), c.crc16);
    EXPECT_EQ(vexa::test::ref_crc32_words(c.data), c.crc32);
  }
}

TEST(FrameCrc, AgreesWithBitwiseDefinitionOnRandomInputs) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(6101);
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 299, which covers empty data and every remainder modulo four.
    Bytes data(rng() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(vexa::utils::crc16_modbus(data), vexa::test::ref_crc16(data)) << data.size();
    ASSERT_EQ(vexa::utils::crc32_words(data), vexa::test::ref_crc32_words(data)) << data.size();
  }
}

TEST(FrameLayout, EveryFamily) {
  const Bytes qxvt = ascii("QXVT");
  struct Case {
    MsgType type;
    Bytes prefix;
    int version;
    int header_len;
  };
  auto q = [&](Bytes tail) { return vexa::test::cat({qxvt, tail}); };
  // Families with version 2 have a third byte after the magic and a 12-byte header, except Halvec
  // and Tutel, which have neither that byte nor its place in the header: 11 bytes. Orvik has its
  // own magic and reports version 0.
  const Case cases[] = {
      {MsgType::Pellow, q({0, 0}), 0, 0},     {MsgType::Quorin, q({1, 1}), 1, 8},
      {MsgType::Tarsel, q({1, 3}), 1, 8},     {MsgType::TarselV1_5, q({1, 4}), 1, 8},
      {MsgType::Brisel, q({1, 5}), 1, 8},     {MsgType::BriselV2, q({1, 6}), 1, 8},
      {MsgType::Dunmar, q({2, 2, 1}), 2, 12}, {MsgType::Fenli, q({2, 7, 1}), 2, 12},
      {MsgType::ZUV, q({2, 8, 1}), 2, 12},    {MsgType::Gosta, q({2, 9, 1}), 2, 12},
      {MsgType::Nessa, q({2, 13, 1}), 2, 12}, {MsgType::Sorvan, q({2, 15, 1}), 2, 12},
      {MsgType::Ilvo, q({2, 16, 1}), 2, 12},  {MsgType::Halvec, q({2, 11}), 2, 11},
      {MsgType::Tutel, q({2, 12}), 2, 11},    {MsgType::Orvik, ascii("ZmVL"), 0, 8},
  };
  for (const auto& c : cases) {
    const auto layout = vexa::proto::frame_layout(c.type);
    const auto prefix = layout.prefix();
    EXPECT_EQ(Bytes(prefix.begin(), prefix.end()), c.prefix) << vexa::enum_name(c.type);
    EXPECT_EQ(layout.header_version, c.version) << vexa::enum_name(c.type);
    EXPECT_EQ(layout.header_len, c.header_len) << vexa::enum_name(c.type);
    // Pellow is the one type whose layout cannot be used; its header length is 0.
    EXPECT_EQ(layout.usable(), c.type != MsgType::Pellow);
  }
}

TEST(FrameLayout, TotalLengths) {
  using vexa::proto::frame_layout;
  using vexa::proto::frame_total_length;
  struct Case {
    MsgType type;
    std::size_t payload;
    std::size_t total;
  };
  // Orvik pads the payload to a multiple of four and adds 8 header and 4 trailing bytes: 5 becomes
  // 8, giving 20. The others add their header and 2 bytes without padding, so Dunmar gives 12 +
  // 65535 + 2 = 65549. Such totals do not fit in 16 bits.
  const Case cases[] = {
      {MsgType::Orvik, 0, 12},  {MsgType::Orvik, 4, 16},         {MsgType::Orvik, 5, 20},
      {MsgType::Orvik, 7, 20},  {MsgType::Orvik, 65535, 65548},  {MsgType::Tutel, 0, 13},
      {MsgType::Quorin, 0, 10}, {MsgType::Dunmar, 65535, 65549},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_total_length(frame_layout(c.type), c.payload), c.total) << c.payload;
}

}  // namespace
