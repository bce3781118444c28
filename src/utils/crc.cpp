#include "utils/crc.hpp"

#include <array>

namespace vexa::utils {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32Table = make_crc32_table();

inline std::uint32_t crc32_byte(std::uint32_t crc, std::uint8_t byte) {
  return (crc << 8) ^ kCrc32Table[((crc >> 24) ^ byte) & 0xFFU];
}

}  // namespace

std::uint16_t crc16_modbus_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ byte) & 0xFFU]);
  }
  return crc;
}

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
  return crc16_modbus_update(kCrc16ModbusInit, data);
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  std::size_t i = 0;
  // A little-endian word fed most significant bit first means its bytes go in reverse order.
  for (; i + 4 <= data.size(); i += 4) {
    crc = crc32_byte(crc, data[i + 3]);
    crc = crc32_byte(crc, data[i + 2]);
    crc = crc32_byte(crc, data[i + 1]);
    crc = crc32_byte(crc, data[i]);
  }
  if (i < data.size()) {
    std::array<std::uint8_t, 4> tail{};
    for (std::size_t k = 0; i + k < data.size(); ++k) tail[k] = data[i + k];
    for (int k = 3; k >= 0; --k) crc = crc32_byte(crc, tail[static_cast<std::size_t>(k)]);
  }
  return crc;
}

}  // namespace vexa::utils
