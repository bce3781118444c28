#include "serial/serial_port.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <tuple>
#include <variant>

namespace vexa::serial {

namespace {

// The end of a read whose deadline has passed: what has come already, else the time-out.
IoResult waiting_or_timed_out(SerialPort& port, asio::mutable_buffer buffer) {
  if (std::optional<IoResult> got = port.read_now(buffer)) return *got;
  return IoResult{asio::error::timed_out, 0};
}

}  // namespace

asio::awaitable<IoResult> SerialPort::async_read_some_until(asio::mutable_buffer buffer,
                                                            std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= deadline) co_return waiting_or_timed_out(*this, buffer);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::variant<IoResult, std::tuple<std::error_code>> outcome;
  std::exception_ptr abandoned;
  try {
    outcome = co_await (async_read_some(buffer) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  } catch (const asio::multiple_exceptions& e) {
    // Both branches ended by the caller's cancellation: pass on one operation_aborted, as any
    // other Asio wait throws.
    abandoned = e.first_exception();
  }
  if (abandoned) std::rethrow_exception(abandoned);
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  const auto [wait_ec] = std::get<1>(outcome);
  if (wait_ec) co_return IoResult{wait_ec, 0};
  co_return waiting_or_timed_out(*this, buffer);
}

}  // namespace vexa::serial
