// Frames written from first principles (bitwise CRCs, hand-laid headers) and log helpers for
// the frame codec tests, so that the codec is checked against code that does not share its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "proto/msg_parser.hpp"
#include "utils/logging.hpp"

namespace vexa::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ascii(std::string_view text) { return {text.begin(), text.end()}; }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CRC-16/MODBUS one bit at a time, from its definition.
inline std::uint16_t ref_crc16(const Bytes& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// The word-wise 32-bit CRC one bit at a time: little-endian words, zero-filled last word.
inline std::uint32_t ref_crc32_words(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4 && i + k < data.size(); ++k)
      word |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
    crc ^= word;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

inline void put_crc16(Bytes& frame) {
  const std::uint16_t crc = ref_crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// A kit frame (or Halvec with `type` 11): 11-byte version-2 header.
inline Bytes kit_frame(std::uint8_t source, std::uint8_t destination, const Bytes& payload, std::uint8_t type = 12) {
  Bytes f = cat({ascii("QXVT"),
                 {0x02, type, static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8),
                  source, destination, 0x00},
                 payload});
  put_crc16(f);
  return f;
}

// A version-1 frame (8-byte header).
inline Bytes v1_frame(std::uint8_t type, const Bytes& payload) {
  Bytes f =
      cat({ascii("QXVT"),
           {0x01, type, static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)},
           payload});
  put_crc16(f);
  return f;
}

// A version-2 frame with the 12-byte header.
inline Bytes v2_long_frame(std::uint8_t type, std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
  Bytes f = cat({ascii("QXVT"),
                 {0x02, type, 0x01, static_cast<std::uint8_t>(payload.size()),
                  static_cast<std::uint8_t>(payload.size() >> 8), source, destination, 0x00},
                 payload});
  put_crc16(f);
  return f;
}

// A hand frame: "ZmVL", destination, source, big-endian length, payload, zero padding, CRC.
inline Bytes hand_frame(std::uint8_t destination, std::uint8_t source, const Bytes& payload) {
  Bytes f = cat(
      {ascii("ZmVL"),
       {destination, source, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())},
       payload});
  while (f.size() % 4 != 0) f.push_back(0);
  const std::uint32_t crc = ref_crc32_words(f);
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(crc >> s));
  return f;
}

struct Rec {
  log::Level level;
  std::string text;
  friend bool operator==(const Rec&, const Rec&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << log::level_name(r.level) << " " << r.text;
}

// The records of `target` at each level, level by level (the capture keeps the order within a
// level), Error first.
inline std::vector<Rec> records(std::string_view target, bool with_trace = true) {
  std::vector<Rec> out;
  for (log::Level level :
       {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
    if (level == log::Level::Trace && !with_trace) continue;
    for (auto& m : log_capture().messages(level, target)) out.push_back({level, std::move(m)});
  }
  return out;
}

// Puts expected records in the order `records` returns them.
inline std::vector<Rec> by_level(std::vector<Rec> recs, bool with_trace = true) {
  std::vector<Rec> out;
  for (log::Level level :
       {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace}) {
    if (level == log::Level::Trace && !with_trace) continue;
    for (auto& r : recs) {
      if (r.level == level) out.push_back(r);
    }
  }
  return out;
}

// Everything the receiver holds now.
inline std::vector<proto::ParsedMessage> drain(proto::ParsedMessageChannel::Receiver& rx) {
  std::vector<proto::ParsedMessage> out;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

inline constexpr std::string_view kParserTarget = "vexa_device_sdk::proto::msg_parser";
inline constexpr std::string_view kEnumsTarget = "vexa_device_sdk::proto::enums";

}  // namespace vexa::test
