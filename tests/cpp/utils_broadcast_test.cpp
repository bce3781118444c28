// BroadcastChannel: delivery to every receiver, lag, closing, freeing, concurrency, cancellation.
#include "utils/broadcast.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "utils/timeout.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using namespace std::chrono_literals;
using testing::cancel;
using testing::ended_cancelled;
using testing::eventually;
using testing::Pool;
using testing::result_of;
using Channel = BroadcastChannel<int>;

// Receives until the channel closes; a lag is recorded as -1 followed by the lag count.
asio::awaitable<std::vector<int>> collect(Channel::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      got.push_back(*r);
    } else if (auto* lagged = std::get_if<Lagged>(&r.error())) {
      got.push_back(-1);
      got.push_back(static_cast<int>(lagged->skipped));
    } else {
      co_return got;
    }
  }
}

// Everything try_recv can take right now; a lag is recorded as -1 followed by the lag count.
std::vector<int> drain(Channel::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      got.push_back(*r);
    } else if (auto* lagged = std::get_if<Lagged>(&r.error())) {
      got.push_back(-1);
      got.push_back(static_cast<int>(lagged->skipped));
    } else {
      return got;
    }
  }
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(UtilsBroadcast, EveryReceiverGetsEveryMessageInOrderThenClosed) {
  Pool pool(4);
  std::optional<Channel::Sender> tx = Channel::create(16384);
  std::vector<Channel::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx->subscribe());
  std::vector<std::future<std::vector<int>>> got;
  for (auto& rx : receivers) got.push_back(pool.spawn(collect(rx)));

  for (int i = 0; i < 1000; ++i) EXPECT_EQ(tx->send(i), 3u);
  tx.reset();
  for (auto& g : got) EXPECT_EQ(result_of(g), range(0, 1000));
}

TEST(UtilsBroadcast, ReceiverGetsOnlyMessagesSentAfterItSubscribed) {
  auto tx = Channel::create(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped, not an error
  auto early = tx.subscribe();
  tx.send(2);
  auto late = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(drain(early), (std::vector<int>{2, 3}));
  EXPECT_EQ(drain(late), (std::vector<int>{3}));
  EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv().error()));
}

struct LagCase {
  std::size_t capacity;
  int sent_first;    // messages 0 .. sent_first-1
  int read_between;  // how many of them are taken before the rest is sent
  int sent_then;     // messages sent_first .. sent_first+sent_then-1
  std::vector<int> then_received;
};

std::vector<LagCase> lag_cases() {
  return {
      {4, 4, 0, 0, {0, 1, 2, 3}},
      {4, 10, 0, 0, {-1, 6, 6, 7, 8, 9}},
      {1, 3, 0, 0, {-1, 2, 2}},
      {4, 3, 2, 7, {-1, 4, 6, 7, 8, 9}},  // unread were 2..9, held are 6..9
      {4, 3, 3, 4, {3, 4, 5, 6}},         // read in time: exactly full, nothing lost
      // Past the first storage growths, with a capacity that is no power of two.
      {100, 300, 0, 0,
       [] {
         std::vector<int> v{-1, 200};
         for (int i = 200; i < 300; ++i) v.push_back(i);
         return v;
       }()},
      {40, 30, 5, 50,
       [] {  // unread were 5..79, held are 40..79
         std::vector<int> v{-1, 35};
         for (int i = 40; i < 80; ++i) v.push_back(i);
         return v;
       }()},
      {40, 17, 17, 40,
       [] {
         std::vector<int> v;
         for (int i = 17; i < 57; ++i) v.push_back(i);
         return v;
       }()},
  };
}

TEST(UtilsBroadcast, LaggingReceiverLearnsHowManyItLostAndGoesOnWithTheOldest) {
  for (const auto& c : lag_cases()) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent_first) + "+" +
                 std::to_string(c.sent_then));
    auto tx = Channel::create(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent_first; ++i) tx.send(i);
    for (int i = 0; i < c.read_between; ++i) ASSERT_EQ(rx.try_recv().value(), i);
    for (int i = 0; i < c.sent_then; ++i) tx.send(c.sent_first + i);
    EXPECT_EQ(drain(rx), c.then_received);
  }
}

std::vector<std::shared_ptr<const int>> shared_range(int from, int to) {
  std::vector<std::shared_ptr<const int>> out;
  for (int i = from; i < to; ++i) out.push_back(std::make_shared<const int>(i));
  return out;
}

// A batch is delivered exactly as that many single sends would be: the same order, the same lag
// and the same evictions, also when one batch grows the ring by several doublings or overflows it.
TEST(UtilsBroadcast, BatchSendMatchesSendingOneByOne) {
  for (const auto& c : lag_cases()) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent_first) + "+" +
                 std::to_string(c.sent_then));
    auto tx = Channel::create(c.capacity);
    auto rx = tx.subscribe();
    auto first = shared_range(0, c.sent_first);
    EXPECT_EQ(tx.send_all_shared(first), c.sent_first > 0 ? 1u : 0u);
    EXPECT_TRUE(first.empty());
    for (int i = 0; i < c.read_between; ++i) ASSERT_EQ(rx.try_recv().value(), i);
    auto then = shared_range(c.sent_first, c.sent_first + c.sent_then);
    tx.send_all_shared(then);
    EXPECT_EQ(drain(rx), c.then_received);
  }
}

TEST(UtilsBroadcast, BatchSendInterleavesWithSingleSendsInOrder) {
  auto tx = Channel::create(64);
  auto rx = tx.subscribe();
  tx.send(0);
  auto batch = shared_range(1, 4);
  EXPECT_EQ(tx.send_all_shared(batch), 1u);
  tx.send(4);
  batch = shared_range(5, 7);
  tx.send_all_shared(batch);
  EXPECT_EQ(drain(rx), range(0, 7));
}

TEST(UtilsBroadcast, BatchSendFreesWhatTheChannelDrops) {
  {  // nobody listens: the whole batch is dropped
    auto tx = Channel::create(8);
    auto batch = shared_range(0, 3);
    std::weak_ptr<const int> alive = batch[1];
    EXPECT_EQ(tx.send_all_shared(batch), 0u);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(alive.expired());
  }
  {  // full: the oldest unread messages make room, and nothing else is let go
    auto tx = Channel::create(2);
    auto rx = tx.subscribe();
    auto batch = shared_range(0, 4);
    std::vector<std::weak_ptr<const int>> alive(batch.begin(), batch.end());
    tx.send_all_shared(batch);
    EXPECT_TRUE(alive[0].expired());
    EXPECT_TRUE(alive[1].expired());
    EXPECT_FALSE(alive[2].expired());
    EXPECT_FALSE(alive[3].expired());
    EXPECT_EQ(drain(rx), (std::vector<int>{-1, 2, 2, 3}));
    EXPECT_TRUE(alive[3].expired());
  }
}

TEST(UtilsBroadcast, BatchWithANullIsRefusedBeforeAnythingIsSent) {
  auto tx = Channel::create(8);
  auto rx = tx.subscribe();
  std::vector<std::shared_ptr<const int>> batch{std::make_shared<const int>(1), nullptr};
  EXPECT_THROW(tx.send_all_shared(batch), Breakdown);
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv().error()));
}

// Takes exactly `n` messages, parking whenever none is there; `taken` counts them as they come.
asio::awaitable<std::vector<int>> take(Channel::Receiver& rx, int n, std::atomic<int>& taken) {
  std::vector<int> got;
  while (static_cast<int>(got.size()) < n) {
    got.push_back(**(co_await rx.recv_shared()));
    ++taken;
  }
  co_return got;
}

// Parked receivers are woken by a batch and take all of it, batch after batch; the channel stays
// open, so only the batches' own wake-ups get them there.
TEST(UtilsBroadcast, ParkedReceiversGetEveryBatchInOrder) {
  Pool pool(4);
  auto tx = Channel::create(16384);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::atomic<int> taken_a{0}, taken_b{0};
  auto got_a = pool.spawn(take(a, 5000, taken_a));
  auto got_b = pool.spawn(take(b, 5000, taken_b));
  for (int n = 0; n < 50; ++n) {
    if (n % 10 == 0) {
      // The receivers run dry, and park, before the next batch.
      ASSERT_TRUE(eventually([&] { return taken_a == n * 100 && taken_b == n * 100; }));
    }
    auto batch = shared_range(n * 100, (n + 1) * 100);
    EXPECT_EQ(tx.send_all_shared(batch), 2u);
  }
  EXPECT_EQ(result_of(got_a), range(0, 5000));
  EXPECT_EQ(result_of(got_b), range(0, 5000));
}

TEST(UtilsBroadcast, OnlyTheSlowReceiverLags) {
  auto tx = Channel::create(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  std::vector<int> fast_got;
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    fast_got.push_back(fast.try_recv().value());
  }
  EXPECT_EQ(fast_got, range(0, 5));
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), TryRecvError(Lagged{3}));
  EXPECT_EQ(describe(lag.error()), "lagged by 3 messages");
  EXPECT_EQ(drain(slow), (std::vector<int>{3, 4}));
}

TEST(UtilsBroadcast, ClosesOnlyWhenTheLastSenderIsGoneAndAfterTheRestIsTaken) {
  std::optional<Channel::Sender> tx = Channel::create(8);
  std::optional<Channel::Sender> copy = *tx;
  auto rx = tx->subscribe();
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv().error()));

  copy->send(2);
  copy.reset();
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv().error()));
}

TEST(UtilsBroadcast, ParkedReceiverWakesWithClosed) {
  Pool pool(2);
  std::optional<Channel::Sender> tx = Channel::create(8);
  auto rx = tx->subscribe();
  auto got = pool.spawn(collect(rx));
  tx.reset();
  EXPECT_TRUE(result_of(got).empty());
}

// Messages are stored once and freed as soon as every receiver that was owed one has it.
TEST(UtilsBroadcast, MessagesAreFreedOnceEveryReceiverHasThem) {
  auto tx = BroadcastChannel<std::shared_ptr<int>>::create(8);
  auto a = tx.subscribe();
  std::optional<BroadcastChannel<std::shared_ptr<int>>::Receiver> b = tx.subscribe();

  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first;
  tx.send(std::move(first));
  a.try_recv().value();
  EXPECT_FALSE(first_alive.expired()) << "b has not taken it yet";
  b->try_recv().value();
  EXPECT_TRUE(first_alive.expired());

  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> second_alive = second;
  tx.send(std::move(second));
  a.try_recv().value();
  EXPECT_FALSE(second_alive.expired());
  b.reset();  // a receiver that goes away no longer pins what it had not read
  EXPECT_TRUE(second_alive.expired());

  auto unheard = std::make_shared<int>(3);
  std::weak_ptr<int> unheard_alive = unheard;
  auto lone = BroadcastChannel<std::shared_ptr<int>>::create(8);
  EXPECT_EQ(lone.send(std::move(unheard)), 0u);
  EXPECT_TRUE(unheard_alive.expired());
}

// Shared delivery: every receiver sees the one stored object, read-only, and the last of them to
// take it holds the only reference.
TEST(UtilsBroadcast, SharedReceiveHandsOutTheStoredMessageItself) {
  auto tx = BroadcastChannel<std::string>::create(8);
  auto a = tx.subscribe();
  std::optional<BroadcastChannel<std::string>::Receiver> b = tx.subscribe();
  auto sent = std::make_shared<const std::string>(64, 'x');
  const std::string* stored = sent.get();
  EXPECT_EQ(tx.send_shared(std::move(sent)), 2u);
  tx.send(std::string(40, 'y'));

  auto first_a = a.try_recv_shared().value();
  EXPECT_EQ(first_a.get(), stored);
  EXPECT_EQ(first_a.use_count(), 2) << "the channel still holds it for b";
  auto first_b = b->try_recv_shared().value();
  EXPECT_EQ(first_b.get(), stored);
  EXPECT_EQ(first_a.use_count(), 2) << "a and b only: the channel let it go";
  std::weak_ptr<const std::string> first_alive = first_a;
  first_a.reset();
  first_b.reset();
  EXPECT_TRUE(first_alive.expired());

  // A copying receive and a shared one of the same message: equal values, separate objects.
  auto copied = a.try_recv().value();
  auto shared = b->try_recv_shared().value();
  EXPECT_EQ(copied, std::string(40, 'y'));
  EXPECT_EQ(*shared, copied);
  EXPECT_NE(shared.get(), &copied);
  EXPECT_EQ(shared.use_count(), 1);

  EXPECT_TRUE(std::holds_alternative<Empty>(a.try_recv_shared().error()));
  b.reset();
}

asio::awaitable<std::vector<int>> collect_shared(Channel::Receiver& rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await rx.recv_shared();
    if (r) {
      got.push_back(**r);
    } else if (auto* lagged = std::get_if<Lagged>(&r.error())) {
      got.push_back(-1);
      got.push_back(static_cast<int>(lagged->skipped));
    } else {
      co_return got;
    }
  }
}

TEST(UtilsBroadcast, SharedAndCopyingReceiversGetTheSameSequence) {
  Pool pool(4);
  std::optional<Channel::Sender> tx = Channel::create(16384);
  auto copying = tx->subscribe();
  auto sharing = tx->subscribe();
  auto got_copying = pool.spawn(collect(copying));
  auto got_sharing = pool.spawn(collect_shared(sharing));
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(tx->send(i), 2u);
  tx.reset();
  EXPECT_EQ(result_of(got_copying), range(0, 5000));
  EXPECT_EQ(result_of(got_sharing), range(0, 5000));
}

TEST(UtilsBroadcast, ConcurrentSendersReachEveryReceiverInPerSenderOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  Pool pool(4);
  std::optional<Channel::Sender> tx = Channel::create(16384);
  auto rx1 = tx->subscribe();
  auto rx2 = tx->subscribe();
  auto got1 = pool.spawn(collect(rx1));
  auto got2 = pool.spawn(collect(rx2));

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([sender = *tx, s]() mutable {
      for (int i = 0; i < kEach; ++i) sender.send(s * kEach + i);
    });
  }
  tx.reset();
  for (auto& t : senders) t.join();

  for (auto* got : {&got1, &got2}) {
    auto values = result_of(*got);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kSenders * kEach));
    std::map<int, int> next;  // per sender: the index expected next
    for (int v : values) {
      int s = v / kEach;
      EXPECT_EQ(v % kEach, next[s]++) << "sender " << s;
    }
  }
}

asio::awaitable<std::expected<int, RecvError>> receive_one(Channel::Receiver& rx) { co_return co_await rx.recv(); }

TEST(UtilsBroadcast, CancelledReceiveTakesNoMessage) {
  Pool pool(2);
  auto tx = Channel::create(8);
  auto rx = tx.subscribe();
  auto strand = pool.strand();
  asio::cancellation_signal signal;
  auto pending = pool.spawn(strand, signal, receive_one(rx));
  cancel(strand, signal);
  EXPECT_TRUE(ended_cancelled(pending));

  tx.send(5);
  auto next = pool.spawn(receive_one(rx));
  EXPECT_EQ(result_of(next).value(), 5);
}

asio::awaitable<std::vector<bool>> receive_twice_with_limit(Channel::Receiver& rx, Channel::Sender& tx) {
  std::vector<bool> timed_out;
  auto first = co_await with_timeout(rx.recv(), 1ms);
  timed_out.push_back(!first);
  tx.send(9);
  auto second = co_await with_timeout(rx.recv(), 1h);
  timed_out.push_back(!second);
  if (second) timed_out.push_back(second->value() == 9);
  co_return timed_out;
}

TEST(UtilsBroadcast, TimedOutReceiveLeavesTheNextMessageInPlace) {
  Pool pool(2);
  auto tx = Channel::create(8);
  auto rx = tx.subscribe();
  auto outcome = pool.spawn(receive_twice_with_limit(rx, tx));
  EXPECT_EQ(result_of(outcome), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace vexa::utils
