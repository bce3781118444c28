// Modbus RTU client (functions 3, 4, 6 and 16) over one serial port.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "serial/serial_port.hpp"

namespace vexa::modbus {

// A request's outcome: the outer error is the client's own, the inner one the slave's exception.
template <class T>
using Reply = std::expected<T, ExceptionCode>;
template <class T>
using ClientResult = std::expected<Reply<T>, ClientError>;

inline constexpr std::uint8_t kBroadcastSlave = 0;

// One request at a time: callers serialise (the context's lock does). A request cancelled while
// its frame is being written still writes the whole frame, so the bus never carries half a
// request; cancellation surfaces as asio::error::operation_aborted thrown, like any Asio wait.
class RtuClient {
 public:
  RtuClient(std::unique_ptr<serial::SerialPort> port, std::uint8_t slave);

  void set_slave(std::uint8_t slave) { slave_ = slave; }
  std::uint8_t slave() const { return slave_; }

  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_holding_registers(std::uint16_t address,
                                                                                   std::uint16_t count);
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_input_registers(std::uint16_t address,
                                                                                 std::uint16_t count);
  asio::awaitable<ClientResult<void>> write_single_register(std::uint16_t address, std::uint16_t value);
  asio::awaitable<ClientResult<void>> write_multiple_registers(std::uint16_t address,
                                                               std::vector<std::uint16_t> values);

  // Sends `request` to the current slave and waits for its reply: the registers of a read, an
  // empty list for a write. Input that arrived before the request is discarded first, so a late
  // reply to an earlier request cannot pass for this one. To slave 0 (broadcast) a write is sent
  // and not awaited, and a read is refused without sending anything.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> request(const Request& request);
  // The same, ended with a Timeout error once `deadline` has passed, even in the middle of a
  // reply. A frame being written is finished first, as under cancellation.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> request(const Request& request,
                                                                    std::chrono::steady_clock::time_point deadline);

  // Closes the port; later requests fail with a Disconnected error.
  std::expected<void, ClientError> disconnect();
  bool connected() const;

  // Time the line needs for `bytes` characters of 11 bits at the port's bit rate.
  std::chrono::nanoseconds wire_time(std::size_t bytes) const;
  std::chrono::milliseconds read_timeout() const;

  serial::SerialPort* port() { return port_.get(); }

 private:
  std::unique_ptr<serial::SerialPort> port_;
  std::uint8_t slave_;
  std::vector<std::uint8_t> rx_;
};

}  // namespace vexa::modbus
