// Frame builders: the header of one family, and version-2 frames of the teaching kit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/enums.hpp"
#include "utils/error.hpp"

namespace vexa::proto {

struct MessageBuilder {
  std::vector<std::uint8_t> header_prefix;  // "QXVT", 2, type; or "ZmVL"
  MsgType builder_type;
  std::uint8_t header_version;  // 2 or 0
  std::uint8_t extra_byte;      // the reserved last byte of a version-2 header
};

// `Halvec` and `Tutel` get a version-2 builder, every other family the hand's "ZmVL" one.
// Writes the construction record (Debug, vexa_device_sdk::proto::msg_builder).
MessageBuilder message_builder_new(MsgType type);

// The source module of every frame this module writes to the kit.
inline constexpr std::uint8_t kTutelAppModule = 1;

// A version-2 frame (11-byte header) from the app to `destination`. Fails for a payload the
// 16-bit length field cannot hold, and for a builder that is not of header version 2.
Result<std::vector<std::uint8_t>> build_message(const MessageBuilder& builder, std::span<const std::uint8_t> payload,
                                                std::uint8_t destination);

}  // namespace vexa::proto
