// Factory operations and the settings reset: key, serial number, SKU, the per-level PWM and
// stall-current tables and the stall durations.
#include "orvik/factory.hpp"

#include <algorithm>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

// One value per FingerId, the thumb counting twice; it is both the most a list write may carry and
// the fixed length of a table read.
constexpr std::size_t kFingers = 6;

// The text is taken by value, so the coroutine frame keeps its own copy while the write is
// pending. A refused text never reaches the bus. An accepted one fills ten registers whatever its
// length, so the padding wipes what is left of a longer earlier text.
template <RegisterAddressV1 Address>
asio::awaitable<Result<void>> write_text(ModbusCtx& ctx, std::uint8_t slave_id, std::string text) {
  if (auto refusal = factory_text_refusal(text.size())) co_return fail(*refusal);
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(Address), bytes_to_u16_vec(text));
}

// A list of fewer than six values writes only the first registers of the table and leaves the
// others untouched.
asio::awaitable<Result<void>> write_finger_list(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                std::vector<std::uint16_t> values) {
  if (auto refusal = finger_list_refusal(values.size())) co_return fail(*refusal);
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, address, std::move(values));
}

// The two below only choose the address: the list's own coroutine is the operation's body.
asio::awaitable<Result<void>> write_stall_durations(ModbusCtx& ctx, std::uint8_t slave_id,
                                                    std::vector<std::uint16_t> values) {
  return write_finger_list(ctx, slave_id, reg(V1::StallDuration), std::move(values));
}

// SmallTable names the first level's table; level_table_register turns it and the level into the
// address, so PWMs and stall currents share this body.
template <RegisterAddressV1 SmallTable>
asio::awaitable<Result<void>> write_level_table(ModbusCtx& ctx, std::uint8_t slave_id, ForceLevel level,
                                                std::vector<std::uint16_t> values) {
  return write_finger_list(ctx, slave_id, level_table_register(SmallTable, level), std::move(values));
}

// g++ 12 takes the release of the awaited result's buffer inside this coroutine frame for a
// free of a non-heap object (a false alarm on coroutine frames); silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
asio::awaitable<Result<std::vector<std::uint16_t>>> read_finger_table(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                      std::uint16_t address) {
  co_return co_await modbus::ctx_read_holding_registers(ctx, slave_id, address, kFingers);
}
#pragma GCC diagnostic pop

// Asks for all six values even when fewer were last written.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_stall_durations(ModbusCtx& ctx, std::uint8_t slave_id) {
  return read_finger_table(ctx, slave_id, reg(V1::StallDuration));
}

template <RegisterAddressV1 SmallTable>
asio::awaitable<Result<std::vector<std::uint16_t>>> read_level_table(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                     ForceLevel level) {
  return read_finger_table(ctx, slave_id, level_table_register(SmallTable, level));
}

// The reset is one write of a confirmation code; the V2 register address goes with the ModbusV2
// rule its operation carries below.
asio::awaitable<Result<void>> reset_settings(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(RegisterAddressV2::ResetSettings),
                                                   kResetConfirmationCode);
}

asio::awaitable<Result<void>> write_sku_type(ModbusCtx& ctx, std::uint8_t slave_id, SkuType sku_type) {
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(V1::SkuType),
                                                   static_cast<std::uint16_t>(sku_type));
}

}  // namespace

std::vector<std::uint16_t> bytes_to_u16_vec(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> words;
  // The count of words rounds up, 3 bytes needing 2; reserving at least ten means the padding
  // below does not allocate again.
  words.reserve(std::max(kFactoryTextRegisters, (bytes.size() + 1) / 2));
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint16_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    // Bytes 41 42 43 hex give 0x4142 and 0x4300, then eight zero words follow. The shift is done
    // in int and binds tighter than the or, so the high byte is not lost.
    words.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | low));
  }
  // The test matters: resize on a longer vector would cut it. 24 bytes give 12 words and all are
  // kept.
  if (words.size() < kFactoryTextRegisters) words.resize(kFactoryTextRegisters, 0);
  return words;
}

// Viewing chars as unsigned bytes keeps values above 127 positive, so they do not spill sign bits
// into the other half of the word.
std::vector<std::uint16_t> bytes_to_u16_vec(std::string_view text) {
  return bytes_to_u16_vec(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An empty optional means the count is allowed: 6 passes, 0 and 7 get a text.
std::optional<std::string> finger_list_refusal(std::size_t count) {
  if (count >= 1 && count <= kFingers) return std::nullopt;
  return "a per-finger list holds 1 to 6 values, not " + std::to_string(count);
}

// Zero bytes pass, and bytes_to_u16_vec then gives ten zero words, so writing an empty text blanks
// the field.
std::optional<std::string> factory_text_refusal(std::size_t bytes) {
  if (bytes <= kFactoryTextBytes) return std::nullopt;
  return "a text of " + std::to_string(bytes) + " bytes does not fit its 20 bytes";
}

constexpr decltype(reset_default_settings_async) reset_default_settings_async{
    "Error resetting default settings: ", FirmwareRule::ModbusV2, &reset_settings};
constexpr decltype(factory_set_sku_type_async) factory_set_sku_type_async{
    "Error setting sku type: ", FirmwareRule::Modbus, &write_sku_type};
constexpr decltype(factory_set_key_async) factory_set_key_async{"Error setting key: ", FirmwareRule::Modbus,
                                                                &write_text<V1::SetFactoryKey>};
constexpr decltype(factory_set_device_sn_async) factory_set_device_sn_async{"Error setting sn: ", FirmwareRule::Modbus,
                                                                            &write_text<V1::SetSn>};
constexpr decltype(factory_set_stall_durations_async) factory_set_stall_durations_async{
    "Error setting stall durations: ", FirmwareRule::ModbusV1, &write_stall_durations};
// Only the template argument and the error prefix separate this from the stall-current setter. The
// getters below use the same two tables, so a setter and its getter reach the same registers for a
// given level.
constexpr decltype(factory_set_finger_pwms_async) factory_set_finger_pwms_async{
    "Error setting finger pwms: ", FirmwareRule::ModbusV1, &write_level_table<V1::PwmSmall>};
constexpr decltype(factory_set_stall_currents_async) factory_set_stall_currents_async{
    "Error setting finger currents: ", FirmwareRule::ModbusV1, &write_level_table<V1::StallCurrentSmall>};
constexpr decltype(factory_get_stall_durations_async) factory_get_stall_durations_async{
    "Error getting stall durations: ", FirmwareRule::ModbusV1, &read_stall_durations};
constexpr decltype(factory_get_stall_currents_async) factory_get_stall_currents_async{
    "Error getting stall currents: ", FirmwareRule::ModbusV1, &read_level_table<V1::StallCurrentSmall>};
constexpr decltype(factory_get_finger_pwms_async) factory_get_finger_pwms_async{
    "Error getting finger pwms: ", FirmwareRule::ModbusV1, &read_level_table<V1::PwmSmall>};

}  // namespace vexa::orvik
