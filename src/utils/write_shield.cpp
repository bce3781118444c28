#include "utils/write_shield.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace vexa::utils {

asio::awaitable<WriteShield> WriteShield::raise() {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return WriteShield(throwing, state);
}

bool WriteShield::called_off() {
  if (state_.cancelled() != asio::cancellation_type::none) called_off_ = true;
  return called_off_;
}

asio::awaitable<void> WriteShield::lower(const char* what) {
  co_await asio::this_coro::throw_if_cancelled(throwing_);
  if (called_off_) throw std::system_error(asio::error::operation_aborted, what);
}

}  // namespace vexa::utils
