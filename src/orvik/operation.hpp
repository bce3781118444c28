// A hand operation as one description (failure text, firmware rule, gate, body) and the frame it
// runs in: the client's context locked for the whole operation, the firmware rule checked under
// the lock, the gate, the body, and one failure record whose text is also the error's.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "modbus/modbus_ctx.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/firmware_type.hpp"
#include "utils/error.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

// Which firmware types may run an operation; a type that fails it breaks the operation down.
enum class FirmwareRule : std::uint8_t {
  None,      // the operation reads no firmware type (or checks inside its logic)
  Modbus,    // assertion failed: Self::is_modbus()
  ModbusV1,  // assertion failed: Self::is_modbus_v1()
  ModbusV2,  // assertion failed: Self::is_modbus_v2()
};

// What an operation's failure looks like: the error raised is `error_prefix` + the error's text,
// logged at `level` on `target` as `log_prefix` + the same text.
struct FailureText {
  std::string_view error_prefix;
  std::string_view log_prefix;
  log::Level level = log::Level::Info;
  std::string_view target = log_target::kHandClient;
};

// A feature some firmware lacks: when `open()` is false the operation logs `warning` at Warn
// ("<name>: deprecated for current firmware, return 0") and succeeds with `fallback`, sending
// nothing. An operation without a gate leaves `open` null.
template <class T>
struct Gate {
  bool (*open)() = nullptr;
  std::string_view warning;
  T fallback{};
};
template <>
struct Gate<void> {
  bool (*open)() = nullptr;
  std::string_view warning;
};

void apply_firmware_rule(FirmwareRule rule);
// Logs the failure record and returns the error that carries the same text.
Error operation_failure(const FailureText& failure, const Error& error);
void log_deprecated(std::string_view warning);

template <class Signature>
struct HandOperation;

template <class R, class... Args>
asio::awaitable<Result<R>> run_operation(modbus::SharedModbusCtx shared, HandOperation<R(Args...)> op, Args... args);

// One hand operation, `R(Args...)`: called with the client's shared context and `args`, it returns
// the awaitable that runs `body(ctx, args...)` in the frame (see run_operation). The body is the
// hand logic: it selects the slave and sends its requests through the register operations of
// modbus_ctx, and returns the operation's value or the first error met. Its parameters are the
// operation's, so a caller (a Python row) is checked against the body itself.
//
// Operations are namespace-scope constants, declared in api.hpp and defined beside their bodies:
//   constexpr decltype(get_sku_type_async) get_sku_type_async{"Error getting sku type: ",
//                                                             FirmwareRule::Modbus, &read_sku_type};
template <class R, class... Args>
struct HandOperation<R(Args...)> {
  // The frame keeps the arguments until the body ends: a reference would outlive its object.
  static_assert((!std::is_reference_v<Args> && ...), "a hand operation's body takes its arguments by value");

  using Body = asio::awaitable<Result<R>> (*)(modbus::ModbusCtx&, Args...);
  // What a call passes, in order.
  using parameters = std::tuple<modbus::SharedModbusCtx, Args...>;

  // "Error getting device info: ": raised and logged alike.
  constexpr HandOperation(std::string_view error_text, FirmwareRule rule, Body body)
      : failure{error_text, error_text}, rule(rule), body(body) {}
  constexpr HandOperation(FailureText failure, FirmwareRule rule, Body body)
      : failure(failure), rule(rule), body(body) {}
  // The gate is checked after the firmware rule.
  constexpr HandOperation(std::string_view error_text, FirmwareRule rule, Gate<R> gate, Body body)
      : failure{error_text, error_text}, rule(rule), gate(gate), body(body) {}

  // Not a coroutine: the one frame is run_operation's, which holds a copy of this description.
  asio::awaitable<Result<R>> operator()(modbus::SharedModbusCtx ctx, Args... args) const {
    return run_operation(std::move(ctx), *this, std::move(args)...);
  }

  FailureText failure;
  FirmwareRule rule;
  Gate<R> gate;
  Body body;
};

template <class R, class... Args>
HandOperation(std::string_view, FirmwareRule, asio::awaitable<Result<R>> (*)(modbus::ModbusCtx&, Args...))
    -> HandOperation<R(Args...)>;
template <class R, class... Args>
HandOperation(FailureText, FirmwareRule, asio::awaitable<Result<R>> (*)(modbus::ModbusCtx&, Args...))
    -> HandOperation<R(Args...)>;
template <class R, class... Args>
HandOperation(std::string_view, FirmwareRule, Gate<R>, asio::awaitable<Result<R>> (*)(modbus::ModbusCtx&, Args...))
    -> HandOperation<R(Args...)>;

// The frame. A breakdown (a failed firmware assertion, a register byte that is no enum variant)
// passes through untouched; cancellation abandons the body where it waits. Either way the lock and
// the handle clone are released as the frame unwinds.
template <class R, class... Args>
asio::awaitable<Result<R>> run_operation(modbus::SharedModbusCtx shared, HandOperation<R(Args...)> op, Args... args) {
  auto ctx = co_await shared.lock();
  apply_firmware_rule(op.rule);
  if (op.gate.open && !op.gate.open()) {
    log_deprecated(op.gate.warning);
    if constexpr (std::is_void_v<R>) {
      co_return Result<void>();
    } else {
      co_return std::move(op.gate.fallback);
    }
  }
  auto body = op.body(*ctx, std::move(args)...);
  auto result = co_await std::move(body);
  if (!result) co_return std::unexpected(operation_failure(op.failure, result.error()));
  co_return result;
}

}  // namespace vexa::orvik
