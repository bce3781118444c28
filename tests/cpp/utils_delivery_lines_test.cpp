// Lines of deliveries: order per key, keys that never wait for each other however many are held at
// once, the bound's drops told where they happened, a delivery that throws leaving the next one be,
// idle threads that end, a forked child that delivers on threads of its own, the records' threads
// outside the callables' limit, and a thread that could not start started again.
#include "utils/delivery_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "wait_support.hpp"

namespace vexa::utils {
namespace {

using test::eventually;

// Each delivery is kept as "<key>:<item>" with "+<n>" when n were dropped right before it. An item
// "hold" waits for `release`; an item "throw" throws after it is kept.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> delivered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::atomic<int> held{0};  // deliveries of "hold" waiting at once

  std::vector<std::string> of(const std::string& key) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& d : delivered)
      if (d.starts_with(key + ":")) out.push_back(d);
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return delivered.size();
  }
};

std::shared_ptr<DeliveryLines<std::string, std::string>> lines_for(Seen& seen, std::size_t bound) {
  return make_delivery_lines<std::string, std::string>({
      .run =
          [&seen](const std::string& key, std::string&& item, std::size_t dropped) {
            if (item == "hold") {
              seen.holding = true;
              ++seen.held;
              seen.released.wait();
            }
            std::string kept = key;
            kept.append(":").append(item);
            if (dropped > 0) kept.append("+").append(std::to_string(dropped));
            {
              std::lock_guard lock(seen.mutex);
              seen.delivered.push_back(std::move(kept));
            }
            if (item == "throw") throw std::runtime_error("a callback failed");
          },
      .around_batch = {},
      .bound = bound,
      .batch_size = 2,
  });
}

TEST(DeliveryLines, AKeyHeldByItsUserCodeHoldsNoOtherKeyAndKeepsItsOwnOrder) {
  Seen seen;
  auto lines = lines_for(seen, 100);
  lines->push("a", "hold", Fit::kKept);
  for (int i = 0; i < 5; ++i) lines->push("a", std::to_string(i), Fit::kKept);
  for (int i = 0; i < 5; ++i) lines->push("b", std::to_string(i), Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.of("b").size() == 5; }));
  EXPECT_TRUE(seen.of("a").empty());
  EXPECT_TRUE(lines->busy("a"));
  seen.release.set_value();
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  EXPECT_EQ(seen.of("a"), (std::vector<std::string>{"a:hold", "a:0", "a:1", "a:2", "a:3", "a:4"}));
  EXPECT_EQ(seen.of("b"), (std::vector<std::string>{"b:0", "b:1", "b:2", "b:3", "b:4"}));
}

TEST(DeliveryLines, AFullLineDropsTheOldestDroppableAndTellsTheCountWhereTheyWere) {
  Seen seen;
  auto lines = lines_for(seen, 3);
  lines->push("a", "hold", Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.holding.load(); }));
  // "hold" is being delivered; behind it at most three wait.
  for (const char* item : {"d1", "d2", "k3", "d4", "d5", "k6", "k7", "k8", "d9"}) {
    lines->push("a", item, item[0] == 'k' ? Fit::kKept : Fit::kDroppable);
  }
  seen.release.set_value();
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  // Kept items stay whatever the bound; the newest droppable one arrives.
  EXPECT_EQ(seen.of("a"), (std::vector<std::string>{"a:hold", "a:k3+2", "a:k6+2", "a:k7", "a:k8", "a:d9"}));
}

TEST(DeliveryLines, ADeliveryThatThrowsLeavesTheNextOnes) {
  Seen seen;
  seen.release.set_value();
  auto lines = lines_for(seen, 100);
  for (const char* item : {"1", "throw", "throw", "2"}) lines->push("a", item, Fit::kKept);
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  EXPECT_EQ(seen.of("a"), (std::vector<std::string>{"a:1", "a:throw", "a:throw", "a:2"}));
}

// Far more lines held by their user code at once than a runtime has workers: each has a thread of
// its own, and a line that is not held is delivered meanwhile.
TEST(DeliveryLines, EveryLineHeldAtOnceHasAThreadOfItsOwn) {
  constexpr int kHeld = 64;
  Seen seen;
  auto lines = lines_for(seen, 100);
  for (int i = 0; i < kHeld; ++i) lines->push(std::to_string(i), "hold", Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.held.load() == kHeld; })) << seen.held.load() << " held at once";
  lines->push("free", "1", Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.of("free").size() == 1; }));
  EXPECT_GE(delivery_threads_alive(), std::size_t{kHeld + 1});
  seen.release.set_value();
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  // Idle threads end: nothing is left of the burst.
  EXPECT_TRUE(eventually([] { return delivery_threads_alive() == 0; })) << delivery_threads_alive() << " left";
}

// A child forked while its parent's lines hold every thread they have delivers on threads of its
// own; its exit code says whether its item arrived.
TEST(DeliveryLines, AForkedChildDeliversOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtimes may be forked with their own locks held";
#endif
  Seen seen;
  auto lines = lines_for(seen, 100);
  lines->push("a", "hold", Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.holding.load(); }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lines->push("a", "in child", Fit::kKept);
    const bool arrived = eventually([&] { return seen.of("a").size() == 1; });
    ::_exit(arrived && seen.of("a").front() == "a:in child" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  seen.release.set_value();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  EXPECT_EQ(seen.of("a"), (std::vector<std::string>{"a:hold"}));
}

// The limit lowered and thread starts refused through the tests' hooks, from a start with no
// delivery thread alive: what a task finds is then what the test made.
class DeliveryThreadEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::log_capture().installed);
    ASSERT_TRUE(eventually([] {
      return delivery_threads_alive(DeliveryPool::kCallables) + delivery_threads_alive(DeliveryPool::kRecords) == 0;
    }));
    test::log_capture().clear();
  }
  void TearDown() override {
    fail_delivery_thread_starts_for_tests(0);
    set_delivery_threads_max_for_tests(0);
  }
  static std::vector<std::string> warnings() {
    return test::log_capture().messages(log::Level::Warn, log_target::kRuntime);
  }
};

// Every thread that callables may have is held: a task of the records still runs at once, while a
// further line of callables waits for a thread to free up, and is told once.
TEST_F(DeliveryThreadEdges, RecordsRunWhileCallablesHoldEveryThreadTheyMayHave) {
  set_delivery_threads_max_for_tests(2);
  Seen seen;
  auto lines = lines_for(seen, 100);
  lines->push("a", "hold", Fit::kKept);
  lines->push("b", "hold", Fit::kKept);
  ASSERT_TRUE(eventually([&] { return seen.held.load() == 2; }));
  lines->push("c", "1", Fit::kKept);
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  run_on_delivery_thread([&] { ran.set_value(); }, DeliveryPool::kRecords);
  EXPECT_EQ(done.wait_for(test::kQuickStepWithin), std::future_status::ready);
  EXPECT_TRUE(seen.of("c").empty());
  EXPECT_EQ(delivery_threads_alive(DeliveryPool::kCallables), 2u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "Delivery threads at their limit of 2: callbacks of further sources wait for one to free up"}));
  seen.release.set_value();
  ASSERT_TRUE(eventually([&] { return lines->busy_lines() == 0; }));
  EXPECT_EQ(seen.of("c"), (std::vector<std::string>{"c:1"}));
}

// Thread creation refused, with no thread alive and no other task to come: each kind of task runs
// once threads can be made again, and the record says what happened.
TEST_F(DeliveryThreadEdges, ATaskWhoseThreadCouldNotStartRunsOnceThreadsStartAgain) {
  for (DeliveryPool pool : {DeliveryPool::kCallables, DeliveryPool::kRecords}) {
    SCOPED_TRACE(pool == DeliveryPool::kCallables ? "callables" : "records");
    ASSERT_TRUE(eventually([&] { return delivery_threads_alive(pool) == 0; }));
    test::log_capture().clear();
    fail_delivery_thread_starts_for_tests(3);
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    run_on_delivery_thread([&] { ran.set_value(); }, pool);
    EXPECT_EQ(done.wait_for(test::kQuickStepWithin), std::future_status::ready);
    // Told once, however many starts failed in a row.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "A delivery thread failed to start (thread creation refused for a test: Resource "
                              "temporarily unavailable): its deliveries wait, and the start is tried again"}));
  }
}

}  // namespace
}  // namespace vexa::utils
