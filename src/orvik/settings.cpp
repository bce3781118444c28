// Settings of the hand: force level, LED, turbo mode and its timing, position calibration and
// the default gestures' reset.
#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/moved_registers.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;
using V2 = RegisterAddressV2;

// Shortens the single-register writes below; the result is handed back unchanged, so callers see
// the bus error itself.
asio::awaitable<Result<void>> write_register(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                             std::uint16_t value) {
  co_return co_await modbus::write_single_register(ctx, slave_id, address, value);
}

// Reads the first generation's register, so it relies on the gate in get_force_level_async to keep
// other firmware away.
asio::awaitable<Result<ForceLevel>> read_force_level(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto word = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::Force));
  if (!word) co_return std::unexpected(word.error());
  co_return enum_from_register<ForceLevel>(*word);
}

asio::awaitable<Result<void>> write_force_level(ModbusCtx& ctx, std::uint8_t slave_id, ForceLevel level) {
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi, "set_force_level: " + std::string(enum_name(level)));
  // The second generation's 1002 is its CAN bit rate: nothing is written there.
  if (!is_modbus_v1()) {
    // Other firmware gets a log record and a success result, so a caller cannot tell from the
    // result that nothing was written.
    log_deprecated("set_force_level: deprecated for current firmware");
    co_return Result<void>();
  }
  co_return co_await write_register(ctx, slave_id, reg(V1::Force), static_cast<std::uint16_t>(level));
}

// The address comes from led_register(), which write_led_info uses as well, so reading and writing
// stay on the same register.
asio::awaitable<Result<LedInfo>> read_led_info(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto word = co_await modbus::ctx_read_holding_register(ctx, slave_id, led_register());
  if (!word) co_return std::unexpected(word.error());
  // The raw bytes are logged before they are mapped to enums, so the record shows what the hand
  // sent. A word of 0x0201 is logged as color 1, mode 2.
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi,
           "get_led_info color: " + std::to_string(low_byte(*word)) + ", mode: " + std::to_string(high_byte(*word)));
  const auto fields = led_from_register(*word);
  co_return LedInfo{fields.color, fields.mode};
}

asio::awaitable<Result<void>> write_led_info(ModbusCtx& ctx, std::uint8_t slave_id, LedInfo led) {
  // Color and mode share one word, so both are written together; changing one means supplying the
  // other too.
  co_return co_await write_register(ctx, slave_id, led_register(), led_to_register(led.color, led.mode));
}

asio::awaitable<Result<TurboConfig>> read_turbo_config(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto words = co_await modbus::ctx_read_holding_registers(ctx, slave_id, turbo_timing_register(), 2);
  if (!words) co_return std::unexpected(words.error());
  // The length is tested before the two words are indexed; a short reply becomes an error that
  // names its size.
  if (words->size() < 2) co_return fail("get_turbo_config: invalid values length, " + std::to_string(words->size()));
  // The interval is the first word and the duration the second: [200, 100] reads as interval 200,
  // duration 100.
  co_return TurboConfig{(*words)[0], (*words)[1]};
}

asio::awaitable<Result<void>> write_turbo_config(ModbusCtx& ctx, std::uint8_t slave_id, TurboConfig turbo) {
  // Must keep the order that read_turbo_config expects, or the two values would come back swapped.
  std::vector<std::uint16_t> words{turbo.interval, turbo.duration};
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, turbo_timing_register(), std::move(words));
}

asio::awaitable<Result<void>> write_turbo_mode(ModbusCtx& ctx, std::uint8_t slave_id, bool enabled) {
  co_return co_await write_register(ctx, slave_id, turbo_register(), enabled ? 1 : 0);
}

asio::awaitable<Result<void>> write_auto_calibration(ModbusCtx& ctx, std::uint8_t slave_id, bool enabled) {
  auto written = co_await write_register(ctx, slave_id, auto_calibration_register(), enabled ? 1 : 0);
  // A failed write returns here, so the hand is not restarted for a setting it did not take. If
  // the restart fails instead, its error is returned although the setting has already been
  // written.
  if (!written) co_return written;
  // The hand reads the setting only when it starts.
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> start_calibration(ModbusCtx& ctx, std::uint8_t slave_id) {
  // Writes only the start command; success means the write went through, not that calibration has
  // finished.
  co_return co_await write_register(ctx, slave_id, manual_calibration_register(), 1);
}

asio::awaitable<Result<void>> reset_gestures(ModbusCtx& ctx, std::uint8_t slave_id) {
  // The register takes kResetConfirmationCode rather than the plain 1 that the calibration command
  // sends.
  co_return co_await write_register(ctx, slave_id, reg(V2::ResetGesture), kResetConfirmationCode);
}

}  // namespace

// decltype takes the type from the earlier declaration, so the signature is stated in one place.
// The gate holds the firmware test, the text to log and the value to return when the test fails:
// here ForceLevel::Normal.
constexpr decltype(get_force_level_async) get_force_level_async{
    "Error getting force level: ",
    FirmwareRule::None,
    {&is_modbus_v1, "get_force_level: deprecated for current firmware, return normal", ForceLevel::Normal},
    &read_force_level};
// The Info record comes before the firmware test, so no gate: the body branches.
constexpr decltype(set_force_level_async) set_force_level_async{"Error setting force level: ", FirmwareRule::None,
                                                                &write_force_level};
// Like the entries below, this one has no gate of its own and gives only the error prefix, the
// firmware rule and the body.
constexpr decltype(get_led_info_async) get_led_info_async{"Error getting led info: ", FirmwareRule::Modbus,
                                                          &read_led_info};
constexpr decltype(set_led_info_async) set_led_info_async{"Error setting led info: ", FirmwareRule::Modbus,
                                                          &write_led_info};
constexpr decltype(get_turbo_config_async) get_turbo_config_async{"Error getting turbo config: ", FirmwareRule::Modbus,
                                                                  &read_turbo_config};
constexpr decltype(set_turbo_config_async) set_turbo_config_async{"Error setting turbo config: ", FirmwareRule::Modbus,
                                                                  &write_turbo_config};
constexpr decltype(set_turbo_mode_enabled_async) set_turbo_mode_enabled_async{
    "Error setting turbo mode enabled: ", FirmwareRule::Modbus, &write_turbo_mode};
// One call both stores the setting and restarts the hand, so callers should expect to lose contact
// for a while.
constexpr decltype(set_position_auto_calibration_async) set_position_auto_calibration_async{
    "Error setting position auto calibration: ", FirmwareRule::Modbus, &write_auto_calibration};
constexpr decltype(calibrate_position_async) calibrate_position_async{
    "Error setting manual calibration: ", FirmwareRule::Modbus, &start_calibration};
// The rule is narrower than its neighbours' because the body writes an address from the second
// generation's map.
constexpr decltype(reset_default_gesture_async) reset_default_gesture_async{
    "Error resetting default gesture: ", FirmwareRule::ModbusV2, &reset_gestures};

}  // namespace vexa::orvik
