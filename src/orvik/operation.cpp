/*
 * Carries the steps of run_operation that do not depend on an operation's result type: the
 * firmware check before the body, and the log records for a closed gate or a returned error.
 */
#include "orvik/operation.hpp"
#include "utils/log_targets.hpp"

namespace vexa::orvik {

void apply_firmware_rule(FirmwareRule rule) {
  switch (rule) {
    case FirmwareRule::None: return;
    case FirmwareRule::Modbus: assert_modbus_firmware(); return;
    case FirmwareRule::ModbusV1: assert_modbus_v1(); return;
    case FirmwareRule::ModbusV2: assert_modbus_v2(); return;
  }
}

// Only the prefixes may differ between record and error.
Error operation_failure(const FailureText& failure, const Error& error) {
  VEXA_LOG(failure.level, failure.target, std::string(failure.log_prefix) + error.message);
  return Error(std::string(failure.error_prefix) + error.message);
}

void log_deprecated(std::string_view warning) {
  VEXA_LOG(log::Level::Warn, log_target::kOrvikApi, std::string(warning));
}

}  // namespace vexa::orvik
