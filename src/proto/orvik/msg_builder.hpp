// Hand frames ("ZmVL", header version 0) of app requests, among them the enter-OTA request.
#pragma once

#include <cstdint>
#include <vector>

#include "generated/orvik_proto.hpp"
#include "proto/msg_builder.hpp"
#include "utils/error.hpp"

namespace vexa::proto::orvik {

inline constexpr std::uint8_t kAppModule = 3;
inline constexpr std::uint8_t kMotorBoardModule = 2;

// The hand's builder (`Orvik`), made on first use; its construction record is written once.
const MessageBuilder& hand_builder();

// Frames `message` from the app: destination 2 (the motor board) for an id below 10, else the
// id itself. Writes "encode_app_to_mtr: " and the message's JSON at Debug when Debug passes.
// Fails only for an encoding longer than the 16-bit length field can hold.
Result<std::vector<std::uint8_t>> encode_app_to_mtr(orvik_proto::UAppToMtr message, std::uint8_t id);

// The 16-byte frame of a UAppToMtr holding only ota_operation_request with cmd_code
// OTACMD_ENTER_OTA, to the motor board.
std::vector<std::uint8_t> encode_enter_ota_request();

}  // namespace vexa::proto::orvik
