// Time limits for coroutines: an operation raced against a watchdog timer, and plain sleeps.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexa::utils {

// The marker with_timeout returns when the limit passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <class T>
using Timed = std::expected<T, TimedOut>;

// Completes after `duration` on the calling coroutine's executor; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class T>
using TimedValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn needs a default-constructible result to report an exception with, and one shape of
// result keeps the race below the same for void operations.
template <class T>
asio::awaitable<std::optional<TimedValue<T>>> wrap_optional(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(op));
  }
}

}  // namespace detail

// Runs `op` with a watchdog. If the watchdog fires first, `op` is cancelled (terminal
// cancellation), with_timeout waits until it has unwound (its RAII guards are released by then)
// and returns TimedOut. If `op` finished with a value, that value is returned even when the
// watchdog fired in the same instant, so a receive that already took a message does not lose it.
// An exception from `op` that is not the result of the time-out propagates, as does the
// cancellation of the caller.
//
// Both run on the caller's executor; on a multi-thread context that should be a strand, as for
// any coroutine that is cancelled.
template <class T>
asio::awaitable<Timed<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using asio::experimental::deferred;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, op_value, watchdog_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(op)), deferred),
          asio::co_spawn(ex, sleep_for(limit), deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (!op_error) {
    if constexpr (std::is_void_v<T>) {
      co_return Timed<T>{};
    } else {
      co_return std::move(*op_value);
    }
  }
  if (order[0] == 1 && !watchdog_error) co_return std::unexpected(TimedOut{});
  std::rethrow_exception(op_error);
}

}  // namespace vexa::utils
