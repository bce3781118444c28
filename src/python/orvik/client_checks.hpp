// The hand client's own argument rules, checked at the call before any awaitable exists: a broken
// rule is logged at Error and raised as RuntimeError with the same text. Each wraps an operation, so
// a method with a rule names the wrapper in its row instead of the bare operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/api.hpp"
#include "python/rows.hpp"

namespace vexa::py {

[[noreturn]] void refuse(const std::string& text);

// The per-finger list rule (1 to 6 values), refused with the operation's own error text in front.
void check_finger_list(std::size_t size, std::string_view error_text);

template <auto Operation, Name ErrorText>
auto per_finger(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, std::vector<std::int16_t> values) {
  check_finger_list(values.size(), ErrorText.text);
  return Operation(std::move(ctx), slave_id, std::move(values));
}

// Positions with durations or speeds: the two lists must pair up.
template <auto Operation, Name LengthError>
auto paired(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, std::vector<std::uint16_t> positions,
            std::vector<std::uint16_t> seconds) {
  if (positions.size() != seconds.size()) refuse(LengthError.text);
  return Operation(std::move(ctx), slave_id, std::move(positions), std::move(seconds));
}

// The rows of a stored gesture as given: lists of registers.
std::vector<std::vector<std::uint16_t>> to_register_lists(PyObject* obj);

// Every row must hold one register per slot of the hand's data window; the row count travels in
// one 16-bit register, so a longer sequence cannot be described to the hand.
asio::awaitable<Result<void>> transfer_checked(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                               orvik::ActionSequenceId action_id,
                                               std::vector<std::vector<std::uint16_t>> lists);

}  // namespace vexa::py
