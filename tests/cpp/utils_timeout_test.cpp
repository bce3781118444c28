// with_timeout and sleep_for: firing, not firing, cancelling the operation, caller cancellation.
#include "utils/timeout.hpp"

#include <atomic>
#include <stdexcept>

#include "utils/oneshot.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using namespace std::chrono_literals;
using testing::cancel;
using testing::ended_cancelled;
using testing::eventually;
using testing::Pool;
using testing::result_of;

// Waits for a value that never comes; records that it started and how it ended.
asio::awaitable<int> wait_forever(OneShotReceiver<int>& never, std::atomic<bool>& started, std::atomic<bool>& aborted) {
  // Set on entry, so a test can tell an operation that was cancelled midway from one that never
  // began.
  started = true;
  try {
    auto value = co_await never.recv();
    // A channel closed without a value would give -1 here, an ordinary result and not an abort.
    co_return value.value_or(-1);
  } catch (const std::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
    // The error is only noted and then passed on, so the cancellation still ends the operation for
    // whoever awaits it.
    throw;
  }
}

asio::awaitable<Timed<int>> limited_wait(OneShotReceiver<int>& never, std::atomic<bool>& started,
                                         std::atomic<bool>& aborted, std::chrono::steady_clock::duration limit) {
  // The inner coroutine does not start until it is awaited, so the limit covers its whole run.
  co_return co_await with_timeout(wait_forever(never, started, aborted), limit);
}

TEST(UtilsTimeout, FiresAndCancelsTheOperationBeforeReturning) {
  Pool pool(4);
  // `tx` must stay alive though it sends nothing: dropping it would close the channel and end the
  // wait before the limit.
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> started{false}, aborted{false};
  auto outcome = pool.spawn(limited_wait(rx, started, aborted, 1ms));
  EXPECT_EQ(result_of(outcome), std::unexpected(TimedOut{}));
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(aborted.load()) << "the operation had unwound by the time the time-out returned";
  // The operation only borrowed `rx`, so cancelling it leaves the receiver in place.
  EXPECT_TRUE(tx.receiver_alive());
}

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> nothing() { co_return; }
// The co_return is never reached but makes this a coroutine, so the exception appears when it is
// awaited and not when it is called.
asio::awaitable<int> fail() {
  throw std::runtime_error("boom");
  co_return 0;
}

// The limits of an hour are far beyond the run of a test, so -1 would mark a false time-out. The
// void operation has no value to return, so its success is recorded as 1, giving {42, 1}.
asio::awaitable<std::vector<int>> in_time() {
  std::vector<int> out;
  auto value = co_await with_timeout(answer(), 1h);
  out.push_back(value ? *value : -1);
  auto done = co_await with_timeout(nothing(), 1h);
  out.push_back(done ? 1 : -1);
  co_return out;
}

TEST(UtilsTimeout, ReturnsTheResultWhenTheOperationIsInTime) {
  Pool pool(2);
  auto outcome = pool.spawn(in_time());
  EXPECT_EQ(result_of(outcome), (std::vector<int>{42, 1}));
}

asio::awaitable<Timed<int>> limited_failure() { co_return co_await with_timeout(fail(), 1h); }

TEST(UtilsTimeout, AnErrorOfTheOperationIsNotATimeOut) {
  Pool pool(2);
  auto outcome = pool.spawn(limited_failure());
  // The exception passes through with_timeout unchanged; a Timed result is reserved for a value or
  // a time-out.
  EXPECT_THROW(result_of(outcome), std::runtime_error);
}

TEST(UtilsTimeout, CancellingTheCallerCancelsTheOperationWithoutATimeOut) {
  Pool pool(4);
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> started{false}, aborted{false};
  auto strand = pool.strand();
  asio::cancellation_signal signal;
  auto outcome = pool.spawn(strand, signal, limited_wait(rx, started, aborted, 1h));
  // Cancelling before the operation had begun would leave `aborted` false, so the test first waits
  // until its body is running.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  cancel(strand, signal);
  EXPECT_TRUE(ended_cancelled(outcome));
  EXPECT_TRUE(aborted.load());
}

asio::awaitable<std::chrono::steady_clock::duration> measured_sleep(std::chrono::steady_clock::duration d) {
  // The clock is read inside the coroutine, so time spent waiting for a worker before it starts is
  // not counted as sleep.
  auto start = std::chrono::steady_clock::now();
  co_await sleep_for(d);
  co_return std::chrono::steady_clock::now() - start;
}

TEST(UtilsTimeout, SleepLastsAtLeastItsDuration) {
  Pool pool(2);
  auto slept = pool.spawn(measured_sleep(20ms));
  // Only the lower bound is checked, because a busy machine may resume the coroutine much later
  // than 20 ms.
  EXPECT_GE(result_of(slept), 20ms);
}

}  // namespace
}  // namespace vexa::utils
