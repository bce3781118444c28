// The TCP facility: one open connection as the client uses it, and how a connection is made.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "tcp/ip_address.hpp"
#include "utils/error.hpp"

namespace vexa::tcp {

struct TcpRead {
  // asio::error::would_block: nothing to read now; asio::error::eof: the peer closed its side.
  std::error_code error;
  std::size_t bytes = 0;
};

// An open connection. One reader (wait_readable, try_read) and one writer (write_all) may use it
// at the same time from different threads, and close() may come from either or from a third.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Completes once a read would not block (data, end of stream or an error is waiting), or with
  // asio::error::operation_aborted when the connection is closed meanwhile. Honours Asio's
  // per-operation cancellation.
  virtual asio::awaitable<std::error_code> wait_readable() = 0;
  // Reads what has arrived, never waiting.
  virtual TcpRead try_read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte, waiting whenever the socket takes no more for now. A write that takes
  // nothing without an error fails with asio::error::no_buffer_space ("write zero"). Whole or not
  // at all under the caller's cancellation: once a byte has gone, the rest goes out whatever the
  // caller does (it resumes then and stops at its next wait; only close() ends the write); before
  // that, the cancellation ends it, thrown as asio::error::operation_aborted.
  virtual asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> data) = 0;
  // Closes the socket; waits and writes in progress end with operation_aborted. Idempotent.
  virtual void close() = 0;
};

// Makes one connection attempt to `address`:`port` with the system's defaults (no socket option
// set). Honours per-operation cancellation, which abandons the attempt. The error text is the
// system's.
asio::awaitable<Result<std::unique_ptr<TcpConnection>>> open_tcp_connection(asio::any_io_executor executor,
                                                                            IpAddress address, std::uint16_t port);

// An error as the client's failures and records show it: "Connection refused (os error 111)".
std::string error_text(const std::error_code& error);

}  // namespace vexa::tcp
