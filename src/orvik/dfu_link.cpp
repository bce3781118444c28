#include "orvik/dfu_link.hpp"

#include <asio/error.hpp>

#include <string>
#include <utility>

namespace vexa::orvik {

namespace {

// One serial port shared by both halves. The port's own read time-out is only a slice of the
// caller's deadline, so a read that times out before the deadline is simply started again.
class PortReader final : public DfuReader {
 public:
  explicit PortReader(std::shared_ptr<serial::SerialPort> port) : port_(std::move(port)) {}

  asio::awaitable<serial::IoResult> read_some(asio::mutable_buffer buffer,
                                              std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      auto result = co_await port_->async_read_some_until(buffer, deadline);
      if (result.error == asio::error::timed_out && std::chrono::steady_clock::now() < deadline) continue;
      // Asio reports a read of no byte as eof; the interface reports it as an empty read.
      if (result.error == asio::error::eof) result.error = {};
      co_return result;
    }
  }

 private:
  std::shared_ptr<serial::SerialPort> port_;
};

class PortWriter final : public DfuWriter {
 public:
  explicit PortWriter(std::shared_ptr<serial::SerialPort> port) : port_(std::move(port)) {}

  asio::awaitable<serial::IoResult> write(asio::const_buffer frame) override {
    co_return co_await port_->async_write(frame);
  }

 private:
  std::shared_ptr<serial::SerialPort> port_;
};

// Long enough that a silent hand costs the port's watch one wake-up per upgrade deadline rather
// than one per 100 ms.
constexpr std::chrono::milliseconds kLinkReadSlice{std::chrono::seconds(30)};

}  // namespace

Result<DfuLink> open_dfu_serial_link(const asio::any_io_executor& executor, std::string_view port_name,
                                     std::uint32_t baudrate) {
  serial::PortSettings settings;
  settings.baudrate = baudrate;
  settings.read_timeout = kLinkReadSlice;
  auto port = serial::open_serial_port(executor, port_name, settings);
  if (!port) return std::unexpected(port.error());
  std::shared_ptr<serial::SerialPort> shared(std::move(*port));
  return DfuLink{std::make_unique<PortReader>(shared), std::make_unique<PortWriter>(shared)};
}

}  // namespace vexa::orvik
