#include "serial/linux_serial_port.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vexa::serial {

namespace {

std::string open_failure(std::string_view port_name, const std::string& cause) {
  std::string text = "could not open ";
  text += port_name;
  text += ": ";
  text += cause;
  return text;
}

}  // namespace

LinuxSerialPort::LinuxSerialPort(asio::serial_port port, std::string name, const PortSettings& settings)
    : port_(std::move(port)), name_(std::move(name)), settings_(settings) {}

LinuxSerialPort::~LinuxSerialPort() { close(); }

Result<std::unique_ptr<LinuxSerialPort>> LinuxSerialPort::open(const asio::any_io_executor& executor,
                                                               std::string_view port_name,
                                                               const PortSettings& settings) {
  // B0 would mean "hang up" to the driver rather than a bit rate.
  if (settings.baudrate == 0) return fail(open_failure(port_name, "invalid baud rate 0"));

  asio::serial_port port(executor);
  std::error_code ec;
  port.open(std::string(port_name), ec);
  if (ec) return fail(open_failure(port_name, ec.message()));

  const int fd = port.native_handle();
  // Windows never lets two handles share a COM port; mirror that so a second client on the same
  // bus fails at once instead of interleaving frames. TIOCEXCL alone does not stop root, the
  // advisory lock does.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail(open_failure(port_name, err == EWOULDBLOCK ? std::string("port is already open")
                                                           : std::string(std::strerror(err))));
  }
  ::ioctl(fd, TIOCEXCL);

  using asio::serial_port_base;
  port.set_option(serial_port_base::baud_rate(settings.baudrate), ec);
  if (ec) {
    return fail(open_failure(port_name, "unsupported baud rate " + std::to_string(settings.baudrate) +
                                            " (" + ec.message() + ")"));
  }
  port.set_option(serial_port_base::character_size(8), ec);
  if (!ec) port.set_option(serial_port_base::parity(serial_port_base::parity::none), ec);
  if (!ec) port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec);
  if (!ec) port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
  if (ec) return fail(open_failure(port_name, ec.message()));

  // RS-485 adapters that power their transceiver from DTR need it; a pseudo-terminal has no
  // modem lines and refuses, which is fine.
  int dtr = TIOCM_DTR;
  ::ioctl(fd, TIOCMBIS, &dtr);

  return std::unique_ptr<LinuxSerialPort>(
      new LinuxSerialPort(std::move(port), std::string(port_name), settings));
}

asio::awaitable<IoResult> LinuxSerialPort::async_read_some(asio::mutable_buffer buffer) {
  using namespace asio::experimental::awaitable_operators;
  if (!port_.is_open()) co_return IoResult{asio::error::bad_descriptor, 0};
  asio::steady_timer timer(port_.get_executor(), settings_.read_timeout);
  auto outcome = co_await (port_.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto [ec, n] = std::get<0>(outcome);
    co_return IoResult{ec, n};
  }
  auto [ec] = std::get<1>(outcome);
  co_return IoResult{ec ? ec : std::error_code(asio::error::timed_out), 0};
}

asio::awaitable<IoResult> LinuxSerialPort::async_write(asio::const_buffer data) {
  if (!port_.is_open()) co_return IoResult{asio::error::bad_descriptor, 0};
  auto [ec, n] = co_await asio::async_write(port_, data, asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

std::error_code LinuxSerialPort::discard_input() {
  if (!port_.is_open()) return asio::error::bad_descriptor;
  if (::tcflush(port_.native_handle(), TCIFLUSH) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

std::error_code LinuxSerialPort::close() {
  if (!port_.is_open()) return {};
  // The exclusive flag belongs to the tty, not to our descriptor: leave it set and a later open by
  // an ordinary user fails while anybody else still holds the tty.
  ::ioctl(port_.native_handle(), TIOCNXCL);
  std::error_code ec;
  port_.close(ec);
  return ec;
}

Result<std::unique_ptr<SerialPort>> open_serial_port(const asio::any_io_executor& executor,
                                                     std::string_view port_name,
                                                     const PortSettings& settings) {
  auto port = LinuxSerialPort::open(executor, port_name, settings);
  if (!port) return std::unexpected(port.error());
  return std::unique_ptr<SerialPort>(std::move(*port));
}

}  // namespace vexa::serial
