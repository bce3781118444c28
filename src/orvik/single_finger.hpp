// The second generation's single-finger command, shared by the motion and the limit operations:
// [finger index, value] written from one address, logged with the finger's name.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "modbus/modbus_ctx.hpp"
#include "orvik/enums.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

// "Thumb", "Index", ... as log texts name a finger.
std::string finger_name(FingerId finger);

struct SingleFingerWrite {
  const char* log_text;    // "set_finger_current: "
  const char* value_name;  // ", current: "
  std::uint16_t address;
};

// Logs `log_text` finger `value_name` value at Debug, then writes the two words; a signed value
// travels as its 16-bit two's complement.
asio::awaitable<Result<void>> write_single_finger(modbus::ModbusCtx& ctx, std::uint8_t slave_id, SingleFingerWrite what,
                                                  FingerId finger, std::int32_t value);

// The same as a hand operation's body, for a value of type `Value`.
template <const SingleFingerWrite& What, class Value>
asio::awaitable<Result<void>> write_finger_value(modbus::ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger,
                                                 Value value) {
  return write_single_finger(ctx, slave_id, What, finger, value);
}

}  // namespace vexa::orvik
