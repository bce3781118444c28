// Runtimes: SharedRuntime built lazily and once; workers outlive a task that throws.
#include "utils/runtime.hpp"

#include <asio/post.hpp>

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexa::utils
