// Runtimes: SharedRuntime built lazily and once; workers outlive a task that throws; a forked child
// builds runtimes of its own; a halt waits for the handlers in progress, and a thread being ended
// unwinds through a worker's loop.
#include "utils/runtime.hpp"

#include <asio/post.hpp>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "utils/forks.hpp"
#include "utils/thread_ending.hpp"
#include "wait_support.hpp"

namespace vexa::utils {
namespace {

// Runs in a fresh child process, so no other test can have built the runtime before.
void first_use_builds_one_runtime() {
  if (shared_runtime_built()) std::exit(1);
  auto first = get_runtime();
  if (!shared_runtime_built()) std::exit(2);
  auto second = get_runtime();
  if (first.get() != second.get()) std::exit(3);
  if (first->worker_count() != default_worker_count()) std::exit(4);
  std::exit(0);
}

TEST(UtilsRuntime, SharedRuntimeIsBuiltOnFirstRequestAndSharedAfterwards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_use_builds_one_runtime(), ::testing::ExitedWithCode(0), "");
}

TEST(UtilsRuntime, WorkerKeepsRunningAfterATaskThrows) {
  Runtime runtime(1);
  std::promise<bool> later;
  auto ran = later.get_future();
  asio::post(runtime.executor(), [] { throw std::runtime_error("task failed"); });
  asio::post(runtime.executor(), [&later] { later.set_value(true); });
  EXPECT_TRUE(test::result_of(ran));
}

TEST(UtilsRuntime, AThreadBeingEndedIsToldFromAnException) {
  bool exception_told_as_ending = true;
  bool ending_told = false;
  std::thread([&] {
    try {
      throw std::runtime_error("an exception");
    } catch (...) {
      exception_told_as_ending = thread_is_being_ended();
    }
    try {
      ::pthread_exit(nullptr);
    } catch (...) {
      ending_told = thread_is_being_ended();
      throw;
    }
  }).join();
  EXPECT_FALSE(exception_told_as_ending);
  EXPECT_TRUE(ending_told);
}

// A handler that waits on its worker until let go.
struct Held {
  std::promise<void> entered;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> left{false};

  void hold(Runtime& runtime, bool parks) {
    asio::post(runtime.executor(), [this, parks] {
      if (parks) worker_parks_until_exit();
      entered.set_value();
      go.wait();
      left = true;
    });
    auto in = entered.get_future();
    test::result_of(in);
  }
};

// (the handler parks, the handler is let go while the halt waits, what the halt returns). A halt
// that did not wait for the handler would return before it left; one that waited for a parked
// worker, or for a stuck one past its bound, would not return in time.
struct HaltCase {
  const char* name;
  bool parks;
  bool let_go_during_halt;
  bool all_gone;
};

TEST(UtilsRuntime, AHaltWaitsForTheHandlersInProgressUpToItsBound) {
  const HaltCase cases[] = {
      {"a handler let go during the halt", false, true, true},
      {"a handler stuck past the bound", false, false, false},
      {"a parked worker", true, false, true},
  };
  for (const HaltCase& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;  // outlives the runtime, whose destructor joins the worker holding it
    Runtime runtime(2);
    held.hold(runtime, c.parks);
    const auto bound =
        c.let_go_during_halt ? std::chrono::milliseconds(test::kStuckAfter) : std::chrono::milliseconds(200);
    auto halted = std::async(std::launch::async, [&] { return runtime.halt(bound); });
    if (c.let_go_during_halt) held.let_go.set_value();
    ASSERT_EQ(halted.wait_for(test::kStuckAfter), std::future_status::ready);
    EXPECT_EQ(halted.get(), c.all_gone);
    if (c.let_go_during_halt) {
      EXPECT_TRUE(held.left);
    } else {
      held.let_go.set_value();  // for the runtime's destructor to join it
    }
  }
}

TEST(UtilsRuntime, AWorkerEndedByForceUnwindsOutOfItsLoopAndCountsAsGone) {
  Runtime runtime(2);
  std::promise<void> ending;
  asio::post(runtime.executor(), [&ending] {
    ending.set_value();
    ::pthread_exit(nullptr);
  });
  auto ended = ending.get_future();
  test::result_of(ended);
  EXPECT_TRUE(runtime.halt(test::kStuckAfter));
}

// True once a task posted to `runtime` has run on one of its workers.
bool serves(Runtime& runtime) {
  auto ran = std::make_shared<std::promise<bool>>();
  auto done = ran->get_future();
  asio::post(runtime.executor(), [ran, &runtime] { ran->set_value(runtime.on_worker()); });
  return done.wait_for(test::kQuickStepWithin) == std::future_status::ready && done.get();
}

// In the forked child: the exit code tells which check failed. The alarm ends a child that hangs.
[[noreturn]] void forked_child(Runtime* parent_bridge, Runtime* parent_shared, unsigned parent_generation) {
  ::alarm(static_cast<unsigned>(test::kStuckAfter.count()));
  if (fork_generation() != parent_generation + 1) ::_exit(1);
  if (shared_runtime_built()) ::_exit(2);
  Runtime& bridge = bridge_runtime();
  if (&bridge == parent_bridge || &bridge_runtime() != &bridge) ::_exit(3);
  if (!serves(bridge)) ::_exit(4);
  auto shared = get_runtime();
  if (shared.get() == parent_shared || get_runtime().get() != shared.get()) ::_exit(5);
  if (!serves(*shared)) ::_exit(6);
  ::_exit(0);
}

TEST(UtilsRuntime, AForkedChildServesItsTasksOnRuntimesOfItsOwnAndTheParentGoesOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a forked child of a threaded process at its first thread";
#elif defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own locks are copied into the child as its parent's threads held them: the
  // child's new workers can wait on one for ever, in the runtime, before any code of ours runs.
  GTEST_SKIP() << "AddressSanitizer's runtime may be forked with its locks held by another thread";
#endif
  Runtime& bridge = bridge_runtime();
  auto shared = get_runtime();
  ASSERT_TRUE(serves(bridge));
  ASSERT_TRUE(serves(*shared));
  const unsigned generation = fork_generation();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) forked_child(&bridge, shared.get(), generation);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fork_generation(), generation);
  EXPECT_EQ(&bridge_runtime(), &bridge);
  EXPECT_TRUE(serves(bridge));
  EXPECT_TRUE(serves(*shared));
}

}  // namespace
}  // namespace vexa::utils
