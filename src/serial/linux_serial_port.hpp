// The POSIX serial port: asio::serial_port with an exclusive open and an emulated read time-out.
#pragma once

#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>

#include "serial/serial_port.hpp"

namespace vexa::serial {

class LinuxSerialPort final : public SerialPort {
 public:
  // Opens and configures the port; the text of a refusal names the port and the cause.
  static Result<std::unique_ptr<LinuxSerialPort>> open(const asio::any_io_executor& executor,
                                                       std::string_view port_name,
                                                       const PortSettings& settings);
  ~LinuxSerialPort() override;

  asio::any_io_executor get_executor() override { return port_.get_executor(); }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return settings_.baudrate; }
  std::chrono::milliseconds read_timeout() const override { return settings_.read_timeout; }
  bool is_open() const override { return port_.is_open(); }

  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> async_write(asio::const_buffer data) override;
  IoResult write_now(asio::const_buffer data) override;
  std::error_code discard_input() override;
  std::error_code close() override;

 private:
  LinuxSerialPort(asio::serial_port port, std::string name, const PortSettings& settings);

  asio::serial_port port_;
  // The read time-out; one per port, since reads on a port never overlap.
  asio::steady_timer timer_;
  std::string name_;
  PortSettings settings_;
};

}  // namespace vexa::serial
