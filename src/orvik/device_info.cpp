// Identity queries: model, serial number, firmware versions, voltage, button and touch-sensor
// presence.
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

// Text registers (serial number, firmware versions) come in runs of ten: 20 characters at most.
constexpr std::uint16_t kTextRegisters = 10;
constexpr std::uint16_t kTouchSensors = 5;

// Three bus reads, one after the other: model, serial number, firmware version. The first that
// fails ends the query with its error, so a caller gets a complete DeviceInfo or none.
asio::awaitable<Result<DeviceInfo>> read_device_info(ModbusCtx& ctx, std::uint8_t slave_id) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "slave[" + std::to_string(slave_id) + "] get_device_info...");
  auto sku = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::SkuType));
  if (!sku) co_return std::unexpected(sku.error());
  // Logged as the raw number before the conversion, so the log shows what the hand sent even when
  // no SkuType has that value.
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "sku: " + std::to_string(*sku));
  DeviceInfo info;
  info.sku_type = enum_from_register<SkuType>(*sku);

  auto sn = co_await modbus::ctx_read_input_string(ctx, slave_id, reg(V1::GetSn), kTextRegisters);
  if (!sn) co_return std::unexpected(sn.error());
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "SN: " + debug_string(*sn));
  // A read that succeeds with no text is still a failure here, unlike in read_text, which hands an
  // empty string on. The test has to come before the move below, which leaves sn without a
  // dependable value.
  if (sn->empty()) co_return fail("SN is empty");
  info.serial_number = std::move(*sn);

  auto fw = co_await modbus::ctx_read_input_string(ctx, slave_id, reg(V1::GetFwVersion), kTextRegisters);
  if (!fw) co_return std::unexpected(fw.error());
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "Firmware version: " + debug_string(*fw));
  if (fw->empty()) co_return fail("Firmware version is empty");
  info.firmware_version = std::move(*fw);

  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "DeviceInfo: " + debug_string(device_info_json(info)));
  co_return info;
}

// The address is a template argument so that an instantiation is a plain function of context and
// slave id, the shape the operation objects below point to; one body serves serial number and
// firmware version.
template <RegisterAddressV1 Address>
asio::awaitable<Result<std::string>> read_text(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await modbus::ctx_read_input_string(ctx, slave_id, reg(Address), kTextRegisters);
}

asio::awaitable<Result<std::uint16_t>> read_touch_enabled(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto flags = co_await modbus::ctx_read_holding_registers(ctx, slave_id, reg(V1::SetTouchEnabledThumb), kTouchSensors);
  if (!flags) co_return std::unexpected(flags.error());
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "get_touch_sensor_enabled: " + utils::list_text(*flags));
  // The thumb ends up in the highest of the five bits; values above 1 spill into their
  // neighbours' bits, as the hand reports them.
  std::uint16_t folded = 0;
  // Flags {1, 0, 0, 1, 1} fold through 1, 2, 4, 9 to 19, binary 10011. Flags {0, 2, 0, 0, 0} fold
  // through 0, 2, 4, 8 to 16, the same number as the thumb alone.
  for (std::uint16_t flag : *flags) folded = static_cast<std::uint16_t>((folded << 1) | flag);
  co_return folded;
}

std::string debug_texts(const std::vector<std::string>& texts) {
  return utils::list_text(texts, [](const std::string& text) { return debug_string(text); });
}

// The five versions come in one request and are cut apart afterwards, so they fail or succeed
// together.
asio::awaitable<Result<std::vector<std::string>>> read_touch_fw_versions(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto registers = co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(V1::GetTouchFwVersion),
                                                             kTouchSensors * kTextRegisters);
  // Starts as a success holding an empty list; a failed read replaces it with the error instead of
  // returning early, so both outcomes reach the log line at the end.
  Result<std::vector<std::string>> versions;
  if (registers) {
    // 50 registers give runs at 0, 10, 20, 30 and 40. The minimum keeps the last run inside the
    // reply: 23 registers would give runs of 10, 10 and 3.
    for (std::size_t at = 0; at < registers->size(); at += kTextRegisters) {
      const std::size_t n = std::min<std::size_t>(kTextRegisters, registers->size() - at);
      versions->push_back(modbus::registers_to_string(std::span(*registers).subspan(at, n)));
    }
  } else {
    versions = std::unexpected(registers.error());
  }
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "get_touch_sensor_fw_versions: " +
               (versions ? "Ok(" + debug_texts(*versions) + ")" : "Err(" + versions.error().message + ")"));
  co_return versions;
}

asio::awaitable<Result<SkuType>> read_sku_type(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto sku = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::SkuType));
  if (!sku) co_return std::unexpected(sku.error());
  co_return enum_from_register<SkuType>(*sku);
}

// The register's number is returned as it came, with no scaling; request and outcome are logged at
// Info, where the other queries here use Debug or stay silent.
asio::awaitable<Result<std::uint16_t>> read_voltage(ModbusCtx& ctx, std::uint8_t slave_id) {
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi, "get_voltage");
  auto voltage = co_await modbus::ctx_read_input_register(ctx, slave_id, reg(V1::GetVoltage));
  VEXA_LOG(
      log::Level::Info, log_target::kOrvikApi,
      "get_voltage: " + (voltage ? "Ok(" + std::to_string(*voltage) + ")" : "Err(" + voltage.error().message + ")"));
  co_return voltage;
}

asio::awaitable<Result<ButtonPressEvent>> read_button_event(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto status = co_await modbus::ctx_read_input_register(ctx, slave_id, reg(V1::GetButtonStatus));
  if (!status) co_return std::unexpected(status.error());
  // The hand keeps no time stamp or button number in its registers.
  co_return ButtonPressEvent{0, 0, press_state_from_register(*status)};
}

// Condition shared by the two touch operations below, which each carry their own message for
// firmware without touch sensors.
bool touch_firmware() { return is_touch_firmware(); }

}  // namespace

// The object joins an error prefix, a firmware rule and the coroutine that does the work; its type
// comes from the earlier declaration of the same name, so the coroutine's signature has to fit
// that type.
constexpr decltype(get_device_info_async) get_device_info_async{"Error getting device info: ", FirmwareRule::Modbus,
                                                                &read_device_info};
constexpr decltype(get_device_sn_async) get_device_sn_async{"Error getting device sn: ", FirmwareRule::Modbus,
                                                            &read_text<V1::GetSn>};
constexpr decltype(get_device_fw_version_async) get_device_fw_version_async{
    "Error getting device fw version: ", FirmwareRule::Modbus, &read_text<V1::GetFwVersion>};
// The fallback 0 reads as no sensor enabled, the same number that five zero flags fold to.
constexpr decltype(get_touch_sensor_enabled_async) get_touch_sensor_enabled_async{
    "Error getting touch sensor enabled: ",
    FirmwareRule::Modbus,
    {&touch_firmware, "get_touch_sensor_enabled: deprecated for current firmware, return 0", 0},
    &read_touch_enabled};
// No Modbus assertion: without touch sensors the answer is the empty list whatever the firmware.
constexpr decltype(get_touch_sensor_fw_versions_async) get_touch_sensor_fw_versions_async{
    "Error getting touch sensor fw versions: ",
    FirmwareRule::None,
    {&touch_firmware, "get_touch_sensor_fw_versions: deprecated for current firmware, return empty"},
    &read_touch_fw_versions};
constexpr decltype(get_sku_type_async) get_sku_type_async{"Error getting sku type: ", FirmwareRule::Modbus,
                                                          &read_sku_type};
constexpr decltype(get_voltage_async) get_voltage_async{"Error getting voltage level: ", FirmwareRule::ModbusV1,
                                                        &read_voltage};
constexpr decltype(get_button_event_async) get_button_event_async{"Error getting button event: ", FirmwareRule::Modbus,
                                                                  &read_button_event};

}  // namespace vexa::orvik
