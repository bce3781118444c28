#include "tcp/linux_tcp_connection.hpp"
#include "utils/error_text.hpp"
#include "utils/forks.hpp"
#include "utils/write_shield.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace vexa::tcp {

namespace {

// The failure of a write that took no byte and reported no error.
class WriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vexa.tcp"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

std::error_code write_zero() {
  static const WriteCategory category;
  return {1, category};
}

bool would_block(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

asio::ip::tcp::endpoint endpoint_of(const IpAddress& address, std::uint16_t port) {
  if (address.version == IpAddress::Version::V4) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(address.bytes.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), port};
  }
  return {asio::ip::address_v6(address.bytes), port};
}

// Sockets are held in the fork registry from their open to their close: a forked child closes its
// copy, which would otherwise keep the connection open after this process closes it. A child
// forked just as the socket opened or closed may keep a copy the registry did not know of, so the
// close ends the connection itself first.
void close_socket(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  utils::close_held(socket.native_handle(), [&] { socket.close(ignored); });
}

// Closes a socket that never became a connection (a failed or cancelled connect).
class SocketCloser {
 public:
  explicit SocketCloser(asio::ip::tcp::socket& socket) : socket_(socket) {}
  ~SocketCloser() { close_socket(socket_); }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  asio::ip::tcp::socket& socket_;
};

}  // namespace

LinuxTcpConnection::LinuxTcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

LinuxTcpConnection::~LinuxTcpConnection() { close(); }

asio::awaitable<std::error_code> LinuxTcpConnection::wait(asio::socket_base::wait_type type, bool shielded) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [this, type, shielded](auto handler) {
        std::lock_guard lock(mutex_);
        if (shielded) {
          // An empty slot: only the connection's close reaches this wait.
          socket_.async_wait(type, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        } else {
          socket_.async_wait(type, std::move(handler));
        }
      },
      token);
  co_return ec;
}

asio::awaitable<std::error_code> LinuxTcpConnection::wait_readable() {
  return wait(asio::socket_base::wait_read, false);
}

TcpRead LinuxTcpConnection::try_read(std::span<std::uint8_t> buffer) {
  TcpRead read;
  std::lock_guard lock(mutex_);
  read.bytes = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), read.error);
  return read;
}

asio::awaitable<std::error_code> LinuxTcpConnection::write_all(std::span<const std::uint8_t> data) {
  // A write that has begun must not stop at its next wait: the shield goes up here, before the
  // first byte can go.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  utils::WriteShield shield(throwing, state);
  bool begun = false;
  std::error_code ec;
  while (!data.empty()) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    }
    if (would_block(ec)) {
      // Nothing has gone: the caller's cancellation ends the write as the cancellation it is.
      if (!begun && shield.called_off()) break;
      auto writable = wait(asio::socket_base::wait_write, begun);
      ec = co_await std::move(writable);
      if (!ec) continue;
      // A wait that the caller's cancellation ended before anything went ends as that cancellation.
      if (!begun) shield.called_off();
      break;
    }
    if (ec) break;
    if (n == 0) {
      ec = write_zero();
      break;
    }
    begun = true;
    data = data.subspan(n);
  }
  co_await asio::this_coro::throw_if_cancelled(shield.throwing());
  shield.end("tcp write");
  co_return ec;
}

void LinuxTcpConnection::close() {
  std::lock_guard lock(mutex_);
  close_socket(socket_);
}

asio::awaitable<Result<std::unique_ptr<TcpConnection>>> open_tcp_connection(asio::any_io_executor executor,
                                                                            IpAddress address, std::uint16_t port) {
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint endpoint = endpoint_of(address, port);
  std::error_code ec;
  SocketCloser unless_connected(socket);
  utils::open_held([&] {
    socket.open(endpoint.protocol(), ec);
    return ec ? -1 : static_cast<int>(socket.native_handle());
  });
  if (ec) co_return fail(error_text(ec));
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // An abandoned attempt is the caller's doing (a time-out, a cancelled call): it travels on as
  // the cancellation it is, not as a connect failure.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return fail(error_text(ec));
  co_return std::make_unique<LinuxTcpConnection>(std::move(socket));
}

std::string error_text(const std::error_code& error) {
  if (error.category() == asio::error::get_system_category() || error.category() == std::system_category()) {
    return utils::error_text(error) + " (os error " + std::to_string(error.value()) + ")";
  }
  return utils::error_text(error);
}

}  // namespace vexa::tcp
