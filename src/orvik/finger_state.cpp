// The motors' live state: the status record, and the positions, speeds, currents and state codes
// as plain lists. Both register generations keep this block at the same addresses.
#include "orvik/finger_state.hpp"

#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/list_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

constexpr std::uint16_t kBlock = 6;

asio::awaitable<Result<MotorStatusData>> read_motor_status(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto registers = co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(V1::GetNowPosition), kMotorStatusCount);
  if (!registers) co_return std::unexpected(registers.error());
  VEXA_LOG(log::Level::Trace, log_target::kOrvikApi, "get_motor_status, values: " + utils::list_text(*registers));
  co_return motor_status_from_registers(*registers);
}

// g++ 12 takes the release of the awaited result's buffer inside this coroutine frame for a
// free of a non-heap object (a false alarm on coroutine frames); silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
template <RegisterAddressV1 First>
asio::awaitable<Result<std::vector<std::uint16_t>>> read_block(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(First), kBlock);
}
#pragma GCC diagnostic pop

// However many registers came back, each becomes one value: nothing is read past the reply.
template <RegisterAddressV1 First>
asio::awaitable<Result<std::vector<std::int16_t>>> read_signed_block(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto registers = co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(First), kBlock);
  if (!registers) co_return std::unexpected(registers.error());
  std::vector<std::int16_t> values;
  values.reserve(registers->size());
  for (auto word : *registers) values.push_back(signed_from_word(word));
  co_return values;
}

}  // namespace

Result<MotorStatusData> motor_status_from_registers(std::span<const std::uint16_t> registers) {
  if (registers.size() < kMotorStatusCount) {
    return fail("get_motor_status: invalid values length, " + std::to_string(registers.size()));
  }
  MotorStatusData status;
  status.positions.reserve(kBlock);
  status.speeds.reserve(kBlock);
  status.currents.reserve(kBlock);
  status.states.reserve(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    status.positions.push_back(low_byte(registers[i]));
    status.speeds.push_back(static_cast<std::int8_t>(low_byte(registers[kBlock + i])));
    status.currents.push_back(static_cast<std::int8_t>(low_byte(registers[2 * kBlock + i])));
    status.states.push_back(motor_state_from_register(registers[3 * kBlock + i]));
  }
  return status;
}

constexpr decltype(get_motor_status_async) get_motor_status_async{"Error getting finger status: ", FirmwareRule::Modbus,
                                                                  &read_motor_status};
constexpr decltype(get_motor_state_async) get_motor_state_async{"Error getting motor state: ", FirmwareRule::Modbus,
                                                                &read_block<V1::GetMotorState>};
constexpr decltype(get_finger_positions_async) get_finger_positions_async{
    "Error getting finger positions: ", FirmwareRule::Modbus, &read_block<V1::GetNowPosition>};
constexpr decltype(get_finger_speeds_async) get_finger_speeds_async{
    "Error getting finger speeds: ", FirmwareRule::Modbus, &read_signed_block<V1::GetNowSpeed>};
constexpr decltype(get_finger_currents_async) get_finger_currents_async{
    "Error getting finger currents: ", FirmwareRule::Modbus, &read_signed_block<V1::GetNowCurrent>};

}  // namespace vexa::orvik
