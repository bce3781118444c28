/*
 * Sends one value for one finger as a two-word register write and supplies the finger names used
 * in its log record.
 */
#include "orvik/single_finger.hpp"

#include <vector>

#include "orvik/convert.hpp"
#include "orvik/operation.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

std::string finger_name(FingerId finger) { return std::string(enum_name(finger)); }

asio::awaitable<Result<void>> write_single_finger(modbus::ModbusCtx& ctx, std::uint8_t slave_id, SingleFingerWrite what,
                                                  FingerId finger, std::int32_t value) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           std::string(what.log_text) + finger_name(finger) + what.value_name + std::to_string(value));
  // The cast keeps the low 16 bits, so -300 goes out as 65236. The record above is made from the
  // uncast value and still shows -300.
  const auto words = single_finger_words(finger, static_cast<std::uint16_t>(value));
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, what.address,
                                                      std::vector<std::uint16_t>(words.begin(), words.end()));
}

}  // namespace vexa::orvik
