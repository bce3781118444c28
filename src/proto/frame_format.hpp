// Frame layouts of the device families: header prefix, header version, header length, total length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/enums.hpp"

namespace vexa::proto {

inline constexpr std::size_t kCrc16Len = 2;
inline constexpr std::size_t kCrc32Len = 4;
// The length field is 16 bits wide in every header version.
inline constexpr std::size_t kMaxPayloadLen = 0xFFFF;

struct FrameLayout {
  std::array<std::uint8_t, 7> prefix_bytes{};
  std::uint8_t prefix_len = 0;
  std::uint8_t header_version = 0;
  std::uint8_t header_len = 0;

  // A view into this layout: not of a temporary, which would be gone before the view is used.
  constexpr std::span<const std::uint8_t> prefix() const& { return {prefix_bytes.data(), prefix_len}; }
  std::span<const std::uint8_t> prefix() const&& = delete;
  // A header long enough for the length field (and, in versions 0 and 2, the module bytes).
  // Only `Pellow` has none: its header length 0 leaves no room for anything.
  constexpr bool usable() const { return header_len >= prefix_len + 2; }
  // Hand frames ("ZmVL") pad the payload to whole words and end in the word-wise 32-bit CRC.
  constexpr bool word_crc() const { return header_version == 0; }
};

// The layout a parser made for `type` looks for.
FrameLayout frame_layout(MsgType type);

// Zero bytes between payload and check value in a version-0 frame.
constexpr std::size_t word_padding(std::size_t header_len, std::size_t payload_len) {
  return (4 - (header_len + payload_len) % 4) % 4;
}

// From the first prefix byte to the last check-value byte.
constexpr std::size_t frame_total_length(const FrameLayout& layout, std::size_t payload_len) {
  if (layout.word_crc()) {
    return layout.header_len + payload_len + word_padding(layout.header_len, payload_len) + kCrc32Len;
  }
  return layout.header_len + payload_len + kCrc16Len;
}

}  // namespace vexa::proto
