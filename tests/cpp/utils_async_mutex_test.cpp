// AsyncMutex: arrival order, exclusion, cancellation of waiters and of holders.
#include "utils/async_mutex.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "utils/oneshot.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using testing::cancel;
using testing::ended_cancelled;
using testing::eventually;
using testing::Pool;
using testing::result_of;

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Appends `id` to `order` while holding the lock; `order` is guarded by `mutex` itself.
asio::awaitable<void> take_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  co_await yield_now();  // hold across a suspension, so another thread could run meanwhile
}

TEST(UtilsAsyncMutex, ServesWaitersInArrivalOrderAcrossThreads) {
  Pool pool(4);
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  constexpr int kWaiters = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(pool.spawn(take_turn(mutex, order, i)));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& f : done) result_of(f);

  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> increment(AsyncMutex& mutex, int& counter, std::atomic<int>& inside,
                                std::atomic<int>& most_inside, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto guard = co_await mutex.lock();
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    int value = counter;
    co_await yield_now();
    counter = value + 1;
    --inside;
  }
}

TEST(UtilsAsyncMutex, ExcludesHoldersOnDifferentThreads) {
  Pool pool(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(pool.spawn(increment(mutex, counter, inside, most_inside, 50)));
  }
  for (auto& f : done) result_of(f);
  EXPECT_EQ(counter, 16 * 50);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(UtilsAsyncMutex, CancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  Pool pool(4);
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  auto first = pool.spawn(take_turn(mutex, order, 0));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  auto strand = pool.strand();
  asio::cancellation_signal signal;
  auto cancelled = pool.spawn(strand, signal, take_turn(mutex, order, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
  auto third = pool.spawn(take_turn(mutex, order, 2));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 3; }));

  cancel(strand, signal);
  EXPECT_TRUE(ended_cancelled(cancelled));
  EXPECT_EQ(mutex.waiting(), 2u);

  held.reset();
  result_of(first);
  result_of(third);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

// Returns true if the lock won the race, false if `give_up` did.
asio::awaitable<bool> lock_unless(AsyncMutex& mutex, OneShotReceiver<int>& give_up) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (mutex.lock() || give_up.recv());
  co_return outcome.index() == 0;
}

TEST(UtilsAsyncMutex, LosingAnOrRaceWithdrawsTheLockRequest) {
  Pool pool(4);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto [give_up_tx, give_up_rx] = make_oneshot<int>();

  auto locked = pool.spawn(lock_unless(mutex, give_up_rx));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  give_up_tx.send(1);
  EXPECT_FALSE(result_of(locked));
  EXPECT_EQ(mutex.waiting(), 0u);

  held.reset();
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> hold_until_cancelled(AsyncMutex& mutex, OneShotReceiver<int>& never, std::atomic<bool>& locked) {
  auto guard = co_await mutex.lock();
  locked = true;
  co_await never.recv();
}

TEST(UtilsAsyncMutex, CancellingTheHolderReleasesTheLock) {
  Pool pool(4);
  AsyncMutex mutex;
  auto [never_tx, never_rx] = make_oneshot<int>();
  std::atomic<bool> locked{false};
  auto strand = pool.strand();
  asio::cancellation_signal signal;

  auto holder = pool.spawn(strand, signal, hold_until_cancelled(mutex, never_rx, locked));
  ASSERT_TRUE(eventually([&] { return locked.load(); }));
  EXPECT_FALSE(mutex.try_lock());

  cancel(strand, signal);
  EXPECT_TRUE(ended_cancelled(holder));
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> note_lock(AsyncMutex& mutex, std::atomic<bool>& acquired) {
  auto guard = co_await mutex.lock();
  acquired = true;
}

// Unlock and cancellation of the first waiter race each other, many times over: whichever wins,
// the lock must not be lost (the waiter behind gets it) and a waiter that ends cancelled must
// never have held it.
TEST(UtilsAsyncMutex, HandOverRacingCancellationLosesNoWakeUp) {
  Pool pool(4);
  AsyncMutex mutex;
  std::vector<int> order;
  for (int round = 0; round < 300; ++round) {
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    std::atomic<bool> acquired{false};
    auto strand = pool.strand();
    asio::cancellation_signal signal;
    auto racer = pool.spawn(strand, signal, note_lock(mutex, acquired));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    auto next = pool.spawn(take_turn(mutex, order, round));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

    // Both sides spin on `go`, so the unlock and the emission really meet; the hand-over's
    // completion and the emission then reach the racer's strand in either order.
    std::atomic<bool> go{false};
    std::thread unlocker([&] {
      while (!go) std::this_thread::yield();
      held.reset();
    });
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      cancel(strand, signal);
    });
    go = true;
    unlocker.join();
    canceller.join();

    bool was_cancelled = ended_cancelled(racer);
    EXPECT_EQ(acquired.load(), !was_cancelled) << "round " << round;
    ASSERT_NO_THROW(result_of(next)) << "round " << round;
    ASSERT_TRUE(mutex.try_lock()) << "round " << round;
  }
  EXPECT_EQ(order.size(), 300u);
}

TEST(UtilsAsyncMutex, GuardMovesOwnershipAndUnlocksOnce) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  first.reset();  // a moved-from guard must not unlock
  EXPECT_FALSE(mutex.try_lock());

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vexa::utils

namespace vexa::utils {
namespace {

// Tickets fix the order at the moment they are taken, whatever order their holders start in.
TEST(UtilsAsyncMutexTicket, ServesInReservationOrderNotStartOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.reserve();  // the lock is free: held from now on
  auto second = m.reserve();
  auto third = m.reserve();
  EXPECT_FALSE(m.try_lock().has_value());
  EXPECT_EQ(m.waiting(), 2u);
  auto run = [&](AsyncMutex::Ticket t, int id) -> asio::awaitable<void> {
    auto g = co_await t.acquire();
    order.push_back(id);
  };
  // Started last-first: the tickets still decide.
  asio::co_spawn(io, run(std::move(third), 3), asio::detached);
  asio::co_spawn(io, run(std::move(second), 2), asio::detached);
  asio::co_spawn(io, run(std::move(first), 1), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(UtilsAsyncMutexTicket, DroppedTicketsLeaveTheLineOrPassTheLockOn) {
  AsyncMutex m;
  {
    auto holder = m.reserve();
    {
      auto queued = m.reserve();
      EXPECT_EQ(m.waiting(), 1u);
    }
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_TRUE(m.try_lock().has_value());
}

}  // namespace
}  // namespace vexa::utils
