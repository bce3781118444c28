// Sleeping on the calling coroutine's executor.
#include "utils/timeout.hpp"

#include <asio/steady_timer.hpp>

namespace vexa::utils {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vexa::utils
