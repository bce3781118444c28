#include "utils/crc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Crc16Modbus, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {{}, 0xFFFF},
      {bytes("123456789"), 0x4B37},  // the catalogued check value of CRC-16/MODBUS
      // Modbus frames as a reference master sends them (check value low byte first on the wire).
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84},
      {{0x07, 0x04, 0x07, 0xD0, 0x00, 0x18}, 0xEBF0},
      {{0x01, 0x84, 0x02}, 0xC1C2},
  };
  for (const auto& c : cases) EXPECT_EQ(vexa::utils::crc16_modbus(c.data), c.crc);
}

TEST(Crc16Modbus, RunningCrcEqualsWholeCrc) {
  const auto data = bytes("a frame fed to the parser in two pieces");
  const std::uint16_t head = vexa::utils::crc16_modbus_update(vexa::utils::kCrc16ModbusInit, std::span(data).first(11));
  EXPECT_EQ(vexa::utils::crc16_modbus_update(head, std::span(data).subspan(11)), vexa::utils::crc16_modbus(data));
}

TEST(Crc32Words, KnownVectors) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {{}, 0xFFFFFFFF},
      // The microcontroller maker's documented example: the word 0x12345678 gives 0xDF8A8A2B.
      {{0x78, 0x56, 0x34, 0x12}, 0xDF8A8A2B},
      {{0x00, 0x00, 0x00, 0x00}, 0xC704DD7B},
      {bytes("12345678"), 0xFEFC54F9},
  };
  for (const auto& c : cases) EXPECT_EQ(vexa::utils::crc32_words(c.data), c.crc) << c.data.size();
}

TEST(Crc32Words, WordsAreLittleEndianNotByteStream) {
  // A byte-stream CRC would give the same value for the word and its byte-reversed form only by
  // accident; the word-wise one must tell them apart.
  EXPECT_NE(vexa::utils::crc32_words(std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}),
            vexa::utils::crc32_words(std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(Crc32Words, TrailingPartWordIsZeroPadded) {
  EXPECT_EQ(vexa::utils::crc32_words(bytes("12345")),
            vexa::utils::crc32_words(bytes(std::string_view("12345\0\0\0", 8))));
  EXPECT_EQ(vexa::utils::crc32_words(bytes("12345")), 0xEC5BAA37U);
}

}  // namespace
