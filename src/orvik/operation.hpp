// The frame every hand operation runs in: the client's context locked for the whole operation,
// the firmware rule checked under the lock, the hand logic, and one failure record whose text is
// also the error's.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "modbus/modbus_ctx.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/firmware_type.hpp"
#include "utils/error.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

// Records of the hand logic.
inline constexpr std::string_view kApiTarget = "vexa_device_sdk::orvik::api";
// Failure records of the hand client's operations.
inline constexpr std::string_view kClientTarget = "vexa_device_sdk::python::orvik::modbus_client";
// Failure records of the `orvik` module functions.
inline constexpr std::string_view kModuleTarget = "vexa_device_sdk::python::orvik::py_mod_orvik";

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
  std::string_view target = kClientTarget;
};

struct OpDesc {
  // "Error getting device info: ": raised and logged alike.
  constexpr OpDesc(std::string_view error_text, FirmwareRule rule) : failure{error_text, error_text}, rule(rule) {}
  constexpr OpDesc(FailureText failure, FirmwareRule rule) : failure(failure), rule(rule) {}

  FailureText failure;
  FirmwareRule rule;
};

// A feature some firmware lacks: when `open()` is false the operation logs `warning` at Warn
// ("<name>: deprecated for current firmware, return 0") and succeeds with `fallback`, sending
// nothing.
template <class T>
struct Gate {
  bool (*open)();
  std::string_view warning;
  T fallback{};
};
template <>
struct Gate<void> {
  bool (*open)();
  std::string_view warning;
};

void apply_firmware_rule(FirmwareRule rule);
// Logs the failure record and returns the error that carries the same text.
Error operation_failure(const FailureText& failure, const Error& error);
void log_deprecated(std::string_view warning);

template <class Body, class... Args>
using OperationResult = std::invoke_result_t<Body&, modbus::ModbusCtx&, Args&...>;

// Runs `body(ctx, args...)` in the frame. `body` is the hand logic: it selects the slave and sends
// its requests through the register operations of modbus_ctx, and returns the operation's value
// or the first error met. A breakdown (a failed firmware assertion, a register byte that is no
// enum variant) passes through untouched; cancellation abandons the body where it waits. Either
// way the lock and the handle clone are released as the frame unwinds.
//
// `body` and `args` are held in this coroutine's frame for the whole run, so a plain function or
// a lambda without captures is the safest body; pass the operation's arguments through `args`.
template <class Body, class... Args>
auto run_operation(modbus::SharedModbusCtx shared, OpDesc desc, Body body, Args... args)
    -> OperationResult<Body, Args...> {
  auto ctx = co_await shared.lock();
  apply_firmware_rule(desc.rule);
  auto result = co_await body(*ctx, args...);
  if (!result) co_return std::unexpected(operation_failure(desc.failure, result.error()));
  co_return result;
}

// The same with a gate checked after the firmware rule.
template <class T, class Body, class... Args>
auto run_operation(modbus::SharedModbusCtx shared, OpDesc desc, Gate<T> gate, Body body, Args... args)
    -> OperationResult<Body, Args...> {
  auto ctx = co_await shared.lock();
  apply_firmware_rule(desc.rule);
  if (!gate.open()) {
    log_deprecated(gate.warning);
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>();
    } else {
      co_return std::move(gate.fallback);
    }
  }
  auto result = co_await body(*ctx, args...);
  if (!result) co_return std::unexpected(operation_failure(desc.failure, result.error()));
  co_return result;
}

}  // namespace vexa::orvik
