// Payload to typed message by the frame's (source, destination) module pair, for the hand and the kit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "proto/decoded_message.hpp"
#include "proto/proto_error.hpp"

namespace vexa::proto {

// Hand module ids: 1 main board, 2 motor board, 3 app; 10 to 253 a motor board by its own id
// (accepted as a source only); every other byte is invalid.
inline constexpr std::uint8_t kOrvikMainBoard = 1;
inline constexpr std::uint8_t kOrvikMotorBoard = 2;
inline constexpr std::uint8_t kOrvikApp = 3;

// A decode failure writes one Error record (target vexa_device_sdk::proto::enums) with the
// message's type path and the payload, then returns DecodingError.
std::expected<OrvikMessage, ProtoError> decode_orvik_message(std::uint8_t source, std::uint8_t destination,
                                                             std::span<const std::uint8_t> payload);

// Reads the kit target for the pairs (1, 3) and (3, 1).
std::expected<TutelMessage, ProtoError> decode_tutel_message(std::uint8_t source, std::uint8_t destination,
                                                             std::span<const std::uint8_t> payload);
// The same with the kit target given: true reads module 3 as the control box.
std::expected<TutelMessage, ProtoError> decode_tutel_message_for_target(std::uint8_t source, std::uint8_t destination,
                                                                        std::span<const std::uint8_t> payload,
                                                                        bool control_box);

}  // namespace vexa::proto
