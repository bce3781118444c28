// StartHereExecutor beneath a strand: the first turn on the calling thread and inside the strand,
// everything after it on workers, and one submission per scope.
#include "utils/start_here.hpp"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "utils/runtime.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using StartHereStrand = asio::strand<StartHereExecutor<asio::io_context::executor_type>>;

class UtilsStartHere : public ::testing::Test {
 protected:
  // Each call makes a separate strand over the same runtime, so handlers on two of them do not
  // queue behind one another.
  StartHereStrand new_strand() { return asio::make_strand(StartHereExecutor(runtime_.context().get_executor())); }

  Runtime runtime_{2};
};

// Where each part of a coroutine ran, and whether it was inside its strand there.
struct Trace {
  std::thread::id first_turn;
  bool first_in_strand = false;
  std::thread::id after_wait;
  bool after_in_strand = false;
};

// The strand is passed as a copy, which shares its state with the original, so
// running_in_this_thread answers for the strand the coroutine was spawned on.
asio::awaitable<Trace> first_turn_then_wait(StartHereStrand strand) {
  Trace trace;
  // Nothing has been awaited yet, so this is still the first turn and records the thread that
  // started the coroutine.
  trace.first_turn = std::this_thread::get_id();
  trace.first_in_strand = strand.running_in_this_thread();
  // A real wait: the coroutine resumes from the strand's queue, not from this call.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  trace.after_wait = std::this_thread::get_id();
  trace.after_in_strand = strand.running_in_this_thread();
  co_return trace;
}

TEST_F(UtilsStartHere, FirstTurnRunsHereInsideTheStrandAndTheRestOnAWorker) {
  struct Case {
    const char* name;
    bool start_here;
  };
  // The second case is the control: the same spawn without a scope must start on a worker, which
  // shows that the scope makes the difference.
  for (const Case& c : {Case{"inside a scope", true}, Case{"without a scope", false}}) {
    SCOPED_TRACE(c.name);
    auto strand = new_strand();
    std::future<Trace> done;
    if (c.start_here) {
      RunNextHere here;
      done = test::spawn_future(strand, first_turn_then_wait(strand));
    } else {
      done = test::spawn_future(strand, first_turn_then_wait(strand));
    }
    Trace trace = testing::result_of(done);
    // Compares two truths: inside a scope the thread ids must match, and without one they must
    // differ.
    EXPECT_EQ(trace.first_turn == std::this_thread::get_id(), c.start_here);
    EXPECT_TRUE(trace.first_in_strand);
    EXPECT_NE(trace.after_wait, std::this_thread::get_id());
    EXPECT_TRUE(trace.after_in_strand);
  }
}

TEST_F(UtilsStartHere, WorkPostedToTheStrandDuringTheFirstTurnWaitsForItsEnd) {
  auto strand = new_strand();
  std::atomic<bool> posted_ran{false};
  // Starts as true, so the final check can pass only if the dispatched turn really ran and stored
  // false.
  std::atomic<bool> ran_during_turn{true};
  std::promise<void> finished;
  auto done = finished.get_future();
  {
    RunNextHere here;
    asio::dispatch(strand, [&] {
      // Another thread posts to the strand while this turn holds it: were the turn outside the
      // strand, a worker would run the posted handler at once.
      std::thread poster([&] {
        asio::post(strand, [&] {
          posted_ran = true;
          finished.set_value();
        });
      });
      // Joining first makes sure the handler is already queued on the strand; the sleep then gives
      // a free worker time to run it, should the strand fail to hold it back.
      poster.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran_during_turn = posted_ran.load();
    });
  }
  // The posted handler sets `finished`, so this wait shows that it was only delayed, not lost, and
  // it keeps the captured locals alive until the handler has used them.
  ASSERT_EQ(done.wait_for(testing::kStuckAfter), std::future_status::ready);
  EXPECT_FALSE(ran_during_turn);
}

// A post does not use up the scope, since it never runs in the caller. The first dispatch takes
// the single place and runs here; the second goes to a worker, in both cases.
TEST_F(UtilsStartHere, AScopeLetsOneMayBlockSubmissionThrough) {
  struct Case {
    const char* name;
    bool post_first;  // a never-blocking submission before the may-block one
  };
  for (const Case& c : {Case{"dispatch, dispatch", false}, Case{"post, dispatch, dispatch", true}}) {
    SCOPED_TRACE(c.name);
    const auto caller = std::this_thread::get_id();
    std::promise<std::thread::id> posted, first, second;
    auto posted_on = posted.get_future();
    auto first_on = first.get_future();
    auto second_on = second.get_future();
    {
      RunNextHere here;
      // Every submission gets a new strand, so where it runs is decided by the scope and not by an
      // earlier handler still holding the same strand.
      if (c.post_first) asio::post(new_strand(), [&] { posted.set_value(std::this_thread::get_id()); });
      asio::dispatch(new_strand(), [&] { first.set_value(std::this_thread::get_id()); });
      asio::dispatch(new_strand(), [&] { second.set_value(std::this_thread::get_id()); });
    }
    // In the other case nothing sets `posted`, and waiting on its future would never give a value.
    if (c.post_first) {
      EXPECT_NE(testing::result_of(posted_on), caller);
    }
    EXPECT_EQ(testing::result_of(first_on), caller);
    EXPECT_NE(testing::result_of(second_on), caller);
  }
}

TEST_F(UtilsStartHere, AnotherThreadIsNotLetThrough) {
  std::promise<std::thread::id> ran;
  auto ran_on = ran.get_future();
  std::thread::id other;
  // The scope stays open on the test's thread until the end of the test, so it is in force while
  // the other thread submits.
  RunNextHere here;
  std::thread submitter([&] {
    other = std::this_thread::get_id();
    asio::dispatch(new_strand(), [&] { ran.set_value(std::this_thread::get_id()); });
  });
  // `other` is a plain variable written by the submitter; the join makes it safe to read below.
  submitter.join();
  const auto on = testing::result_of(ran_on);
  // The handler must run on neither thread: the submitter has no scope of its own, and the scope's
  // owner submitted nothing.
  EXPECT_NE(on, other);
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST_F(UtilsStartHere, AnExceptionInTheFirstTurnReachesTheCompletion) {
  auto strand = new_strand();
  // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
  // would leave the call `throws()` itself, before anything was spawned.
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("first turn failed");
    co_return 0;
  };
  std::future<int> done;
  {
    RunNextHere here;
    // The throwing turn runs on this very thread, inside the spawn call, yet the exception must go
    // into the future and not out of the call.
    EXPECT_NO_THROW(done = test::spawn_future(strand, throws()));
  }
  EXPECT_THROW(testing::result_of(done), std::runtime_error);
}

}  // namespace
}  // namespace vexa::utils
