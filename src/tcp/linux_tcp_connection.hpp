// The Linux TCP connection: an Asio stream socket in non-blocking mode.
#pragma once

#include <asio/ip/tcp.hpp>

#include <mutex>

#include "tcp/tcp_connection.hpp"

namespace vexa::tcp {

// A reader and a writer use the socket from different threads, which an Asio socket object does
// not allow by itself: every call into it, starting an asynchronous wait included, is made under
// one lock. The lock is never held while waiting.
class LinuxTcpConnection final : public TcpConnection {
 public:
  // `socket` is connected; it is switched to non-blocking mode here.
  explicit LinuxTcpConnection(asio::ip::tcp::socket socket);
  ~LinuxTcpConnection() override;

  asio::awaitable<std::error_code> wait_readable() override;
  TcpRead try_read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> data) override;
  void close() override;

 private:
  // `shielded`: deaf to the caller's cancellation, for the rest of a write that has begun.
  asio::awaitable<std::error_code> wait(asio::socket_base::wait_type type, bool shielded);

  std::mutex mutex_;
  asio::ip::tcp::socket socket_;
};

}  // namespace vexa::tcp
