#include "serial/serial_port.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <system_error>

namespace vexa::serial {

namespace {

using asio::experimental::deferred;

// The end of a read whose deadline has passed: what has come already, else the time-out.
IoResult waiting_or_timed_out(SerialPort& port, asio::mutable_buffer buffer) {
  if (std::optional<IoResult> got = port.read_now(buffer)) return *got;
  return IoResult{asio::error::timed_out, 0};
}

// Whether `failure` is an operation's cancellation, thrown as Asio's waits throw it.
bool aborted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<IoResult> SerialPort::async_read_some_until(asio::mutable_buffer buffer,
                                                            std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return waiting_or_timed_out(*this, buffer);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // The read and the deadline race; the first to end cancels the other, and both results are
  // kept. A read cancelled by the deadline may have taken bytes already (its cancellation came
  // after it had them): those are the result, not a time-out.
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, async_read_some(buffer), deferred),
                                                      timer.async_wait(deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto [order, read_failure, read, wait_ec] = co_await std::move(race);
  if (read_failure) {
    // A read that throws its cancellation, the caller's (the timer is then cancelled too) or the
    // deadline's; whatever else it throws is the result.
    if (wait_ec || !aborted(read_failure)) std::rethrow_exception(read_failure);
    co_return waiting_or_timed_out(*this, buffer);
  }
  // The read's result, unless the deadline ended it before it had anything to tell.
  const bool read_first = order[0] == 0;
  if (read_first || read.error != asio::error::operation_aborted) co_return read;
  // The timer, cancelled by the caller as the read was.
  if (wait_ec) co_return read.bytes > 0 ? read : IoResult{wait_ec, 0};
  // Cancelled by the deadline once it had bytes: they are what the caller reads, not a
  // cancellation of the caller's.
  if (read.bytes > 0) co_return IoResult{{}, read.bytes};
  co_return waiting_or_timed_out(*this, buffer);
}

}  // namespace vexa::serial
