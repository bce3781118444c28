#include "utils/crc.hpp"

#include <array>

namespace vexa::utils {

namespace {

// Slicing tables: table k gives the CRC contribution of a byte followed by k zero bytes, so
// that eight bytes (CRC-16) or one word (32-bit CRC) cost one lookup per byte and no loop-carried
// shifts between them. The frame parser checks every byte it receives this way.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_crc16_tables() {
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1);
    }
    t[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFU]);
    }
  }
  return t;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> make_crc32_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
    }
    t[0][i] = crc;
  }
  for (std::size_t k = 1; k < 4; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr auto kCrc16 = make_crc16_tables();
constexpr auto kCrc32 = make_crc32_tables();

// One word XORed into the register, then its 32 shifts.
inline std::uint32_t crc32_word(std::uint32_t crc, std::uint32_t word) {
  const std::uint32_t x = crc ^ word;
  return kCrc32[3][x >> 24] ^ kCrc32[2][(x >> 16) & 0xFFU] ^ kCrc32[1][(x >> 8) & 0xFFU] ^ kCrc32[0][x & 0xFFU];
}

}  // namespace

std::uint16_t crc16_modbus_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    crc = static_cast<std::uint16_t>(kCrc16[7][(crc ^ p[0]) & 0xFFU] ^ kCrc16[6][((crc >> 8) ^ p[1]) & 0xFFU] ^
                                     kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^
                                     kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
  }
  // The last 1 to 7 bytes in one step, as the eight-byte step takes eight: only the lookups of
  // the first two wait for the register, where a byte at a time would chain seven steps, and
  // short frames are mostly tail.
  if (n >= 2) {
    std::uint16_t next =
        static_cast<std::uint16_t>(kCrc16[n - 1][(crc ^ p[0]) & 0xFFU] ^ kCrc16[n - 2][((crc >> 8) ^ p[1]) & 0xFFU]);
    for (std::size_t k = 2; k < n; ++k) next ^= kCrc16[n - 1 - k][p[k]];
    crc = next;
  } else if (n == 1) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16[0][(crc ^ p[0]) & 0xFFU]);
  }
  return crc;
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 4; n -= 4, p += 4) {
    crc = crc32_word(crc, static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                              static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
  }
  if (n > 0) {
    // The missing bytes of a last part word count as zero.
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < n; ++k) word |= static_cast<std::uint32_t>(p[k]) << (8 * k);
    crc = crc32_word(crc, word);
  }
  return crc;
}

}  // namespace vexa::utils
