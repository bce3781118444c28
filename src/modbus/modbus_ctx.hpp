// The Modbus context of one RS-485 bus: register reads and writes with time-outs and retries.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/rtu_client.hpp"
#include "serial/serial_port.hpp"
#include "utils/error.hpp"
#include "utils/log_targets.hpp"

namespace vexa::modbus {

inline constexpr unsigned kMaxAttempts = 3;
// Per attempt, on top of the time the line needs for the request and its reply.
inline constexpr std::chrono::milliseconds kAttemptTimeout{50};

// How a request goes out.
enum class Send : std::uint8_t {
  // Retried like every request.
  Retried,
  // Sent once, silence or an exception reply taken as delivery: for a write after which the slave
  // may no longer answer (a restart, the switch to its boot loader). A read sent so needs its
  // reply all the same, as Answered.
  Once,
  // Sent once, awaited with no limit but the port's read time-out, and only its own valid reply is
  // success: for a register that hands out the next item on every read, or appends one on every
  // write, where asking again would skip an item or store one twice. A failure's text is the
  // request's description, what it met and ", sent once".
  Answered,
};

struct ModbusCtx {
  std::string port_name;
  std::unique_ptr<RtuClient> client;
  // The slave the client addresses now; changed only by select_slave.
  std::uint8_t slave_id = 0;
};

// Opens the port on the bridge runtime with the SDK's line settings and a 100 ms read time-out.
// Blocks the calling thread for the open. The error text is the serial facility's.
Result<ModbusCtx> open_modbus_ctx(std::string_view port_name, std::uint32_t baudrate, std::uint8_t slave_id);
// The same on another executor (tests run their own io_context).
Result<ModbusCtx> open_modbus_ctx(const asio::any_io_executor& executor, std::string_view port_name,
                                  std::uint32_t baudrate, std::uint8_t slave_id);
// A context over a port opened elsewhere (an in-memory double, a future platform's port).
ModbusCtx make_modbus_ctx(std::string port_name, std::unique_ptr<serial::SerialPort> port, std::uint8_t slave_id);

// Addresses `slave_id` from now on; sends nothing.
void select_slave(ModbusCtx& ctx, std::uint8_t slave_id);

// Writes: select `slave_id`, then write.
asio::awaitable<Result<void>> write_single_register(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                    std::uint16_t value, Send send = Send::Retried);
asio::awaitable<Result<void>> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                       std::vector<std::uint16_t> data, Send send = Send::Retried);

// Reads: select `slave_id`, read (with retries unless `send` says otherwise), convert.
asio::awaitable<Result<std::vector<std::uint16_t>>> ctx_read_input_registers(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                             std::uint16_t address,
                                                                             std::uint16_t count);
asio::awaitable<Result<std::uint16_t>> ctx_read_input_register(ModbusCtx& ctx, std::uint8_t slave_id,
                                                               std::uint16_t address);
asio::awaitable<Result<std::string>> ctx_read_input_string(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                           std::uint16_t count);
asio::awaitable<Result<std::vector<std::uint16_t>>> ctx_read_holding_registers(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                               std::uint16_t address,
                                                                               std::uint16_t count,
                                                                               Send send = Send::Retried);
asio::awaitable<Result<std::uint16_t>> ctx_read_holding_register(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                 std::uint16_t address);
asio::awaitable<Result<bool>> ctx_read_holding_bool(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address);

// Disconnects the client: no retry, no log. The error text is the client's.
asio::awaitable<Result<void>> close_modbus_ctx(ModbusCtx& ctx);

// Two characters per register, high byte first, each byte the character of that code (U+0000 to
// U+00FF), returned as UTF-8; NULs at the end are dropped, others kept.
std::string registers_to_string(std::span<const std::uint16_t> registers);

}  // namespace vexa::modbus
