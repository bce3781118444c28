// Bus settings of the hand (baud rate, slave id), two of its on/off settings, its restart, and the
// closing of a client's connection.
#include "orvik/api.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/convert.hpp"
#include "orvik/moved_registers.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

// Modbus gives 0 to broadcasts and keeps 248 to 255 reserved.
constexpr std::uint8_t kFirstSlaveId = 1;
constexpr std::uint8_t kLastSlaveId = 247;

asio::awaitable<Result<Baudrate>> read_baudrate(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto code = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::Baudrate));
  if (!code) co_return std::unexpected(code.error());
  co_return enum_from_register<Baudrate>(*code);
}

asio::awaitable<Result<SerialPortCfg>> read_serialport_cfg(ModbusCtx& ctx, std::uint8_t slave_id) {
  VEXA_LOG(log::Level::Trace, kApiTarget, "get_serial_port_cfg");
  auto code = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::Baudrate));
  if (!code) co_return std::unexpected(code.error());
  auto id = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::SlaveId));
  if (!id) co_return std::unexpected(id.error());
  co_return SerialPortCfg{low_byte(*id), enum_from_register<Baudrate>(*code)};
}

asio::awaitable<Result<bool>> read_flag(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t (*address)()) {
  co_return co_await modbus::ctx_read_holding_bool(ctx, slave_id, address());
}

asio::awaitable<Result<void>> restart(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> write_baudrate(ModbusCtx& ctx, std::uint8_t slave_id, Baudrate baudrate) {
  VEXA_LOG(log::Level::Warn, kApiTarget, "set_serialport_baudrate: " + std::string(enum_name(baudrate)));
  auto written =
      co_await modbus::write_single_register(ctx, slave_id, reg(V1::Baudrate), static_cast<std::uint16_t>(baudrate));
  if (!written) co_return written;
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> write_slave_id(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t new_id) {
  if (new_id < kFirstSlaveId || new_id > kLastSlaveId) co_return fail("invalid slave id: " + std::to_string(new_id));
  VEXA_LOG(log::Level::Warn, kApiTarget, "set_slave_id: " + std::to_string(new_id));
  auto written = co_await modbus::write_single_register(ctx, slave_id, reg(V1::SlaveId), new_id);
  if (!written) co_return written;
  // The hand takes the new id only when it restarts, so the restart still goes to the old one.
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> disconnect(ModbusCtx& ctx) { co_return co_await modbus::close_modbus_ctx(ctx); }

constexpr FailureText kCloseFailure{"Failed to close Modbus context: ", "Failed to close Modbus: ", log::Level::Error,
                                    kModuleTarget};

}  // namespace

asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  return run_operation(std::move(ctx), {"Error getting serialport cfg: ", FirmwareRule::Modbus}, &read_serialport_cfg,
                       slave_id);
}

asio::awaitable<Result<Baudrate>> get_serialport_baudrate_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  return run_operation(std::move(ctx), {"Error getting serialport baudrate: ", FirmwareRule::Modbus}, &read_baudrate,
                       slave_id);
}

asio::awaitable<Result<bool>> get_auto_calibration_enabled_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  return run_operation(std::move(ctx), {"Error getting auto calibration enabled: ", FirmwareRule::Modbus}, &read_flag,
                       slave_id, &auto_calibration_register);
}

asio::awaitable<Result<bool>> get_turbo_mode_enabled_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  return run_operation(std::move(ctx), {"Error getting turbo mode enabled: ", FirmwareRule::Modbus}, &read_flag,
                       slave_id, &turbo_register);
}

asio::awaitable<Result<void>> reboot_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  // reboot checks the firmware type itself.
  return run_operation(std::move(ctx), {"Error rebooting: ", FirmwareRule::None}, &restart, slave_id);
}

asio::awaitable<Result<void>> set_serialport_baudrate_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            Baudrate baudrate) {
  return run_operation(std::move(ctx), {"Error setting serialport baudrate: ", FirmwareRule::Modbus}, &write_baudrate,
                       slave_id, baudrate);
}

asio::awaitable<Result<void>> set_slave_id_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                 std::uint8_t new_id) {
  return run_operation(std::move(ctx), {"Error setting serialport device id: ", FirmwareRule::Modbus}, &write_slave_id,
                       slave_id, new_id);
}

asio::awaitable<Result<modbus::SharedModbusCtx>> modbus_open_async(std::string port_name, std::uint32_t baudrate,
                                                                   std::uint8_t slave_id) {
  auto ctx = modbus::open_modbus_ctx(port_name, baudrate, slave_id);
  if (!ctx) {
    VEXA_LOG(log::Level::Error, kModuleTarget, "Failed to open Modbus: " + ctx.error().message);
    co_return fail("Failed to open Modbus context: " + ctx.error().message);
  }
  co_return modbus::SharedModbusCtx(std::move(*ctx));
}

asio::awaitable<Result<void>> modbus_close_async(modbus::SharedModbusCtx ctx) {
  return run_operation(std::move(ctx), {kCloseFailure, FirmwareRule::None}, &disconnect);
}

}  // namespace vexa::orvik
