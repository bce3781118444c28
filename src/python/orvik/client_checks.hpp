// The hand client's own argument rules, checked at the call before any awaitable exists: a broken
// rule is logged at Error and raised as RuntimeError with the same text. A method with a rule names
// its operation wrapped with the rule in its row (per_finger, paired) instead of the bare
// operation, or a converter that applies the rule (to_action_rows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/api.hpp"
#include "python/rows.hpp"

namespace vexa::py {

[[noreturn]] void refuse(const std::string& text);

// The per-finger list rule (1 to 6 values), refused with the operation's own error text in front.
void check_finger_list(std::size_t size, std::string_view error_text);

// The hand operation at `Operation` with `Rule` checked first on its arguments after the context.
// It takes what the operation takes, so its row is checked against the operation.
template <auto Operation, auto Rule>
struct Checked {
  using parameters = typename std::remove_pointer_t<decltype(Operation)>::parameters;

  template <class... A>
  auto operator()(modbus::SharedModbusCtx ctx, A... args) const {
    Rule(std::as_const(args)...);
    return (*Operation)(std::move(ctx), std::move(args)...);
  }
};

template <Name ErrorText>
void finger_list_rule(std::uint8_t, const std::vector<std::int16_t>& values) {
  check_finger_list(values.size(), ErrorText.text);
}

template <Name LengthError>
void pairs_rule(std::uint8_t, const std::vector<std::uint16_t>& positions, const std::vector<std::uint16_t>& seconds) {
  if (positions.size() != seconds.size()) refuse(LengthError.text);
}

// A list of one value per finger.
template <auto Operation, Name ErrorText>
inline constexpr Checked<Operation, &finger_list_rule<ErrorText>> per_finger{};

// Positions with durations or speeds: the two lists must pair up.
template <auto Operation, Name LengthError>
inline constexpr Checked<Operation, &pairs_rule<LengthError>> paired{};

// The rows of a stored gesture, given as lists of registers. Every row must hold one register per
// slot of the hand's data window, and there may be no more rows than the hand can give back
// (orvik::kMaxActionRows). Refused once every list has converted.
std::vector<orvik::ActionRow> to_action_rows(PyObject* obj);

}  // namespace vexa::py
