// The upgrade's serial link lives on the executor it is given: with every worker of the bridge
// runtime (where stream ports live) held, its reads, time-outs and close still run, and only in
// the test's own turns of its io_context. A caller may then end that io_context once the upgrade
// is over, with no completion of the link still on its way from another thread.
#include "orvik/upgrade/link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "utils/runtime.hpp"
#include "wait_support.hpp"

namespace vexa::orvik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::eventually;
using test::kStuckAfter;

// Every worker of a runtime waits in a handler of the test's until the end of the scope: whatever
// reaches that runtime meanwhile does not run.
class RuntimeHeld {
 public:
  explicit RuntimeHeld(utils::Runtime& runtime) : gate_(std::make_shared<Gate>()) {
    for (unsigned i = 0; i < runtime.worker_count(); ++i) {
      asio::post(runtime.executor(), [gate = gate_] { gate->hold(); });
    }
    std::unique_lock lock(gate_->mutex);
    holding_ = gate_->changed.wait_for(lock, kStuckAfter, [&] { return gate_->held == runtime.worker_count(); });
  }
  ~RuntimeHeld() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }
  RuntimeHeld(const RuntimeHeld&) = delete;
  RuntimeHeld& operator=(const RuntimeHeld&) = delete;

  bool holding() const { return holding_; }

 private:
  // Shared with the workers, which leave it after the scope has ended.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned held = 0;
    bool released = false;

    void hold() {
      std::unique_lock lock(mutex);
      ++held;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
  };
  std::shared_ptr<Gate> gate_;
  bool holding_ = false;
};

struct Read {
  bool done = false;
  serial::IoResult result;
  std::array<std::uint8_t, 8> buffer{};
};

// Spawns a read of the link on `io`, which only the test runs.
void spawn_read(asio::io_context& io, DfuReader& reader, Clock::time_point deadline, Read& read) {
  auto task = [](DfuReader& r, Clock::time_point until, Read& out) -> asio::awaitable<void> {
    out.result = co_await r.read_some(asio::buffer(out.buffer), until);
    out.done = true;
  };
  asio::co_spawn(io, task(reader, deadline, read), asio::detached);
}

TEST(UpgradeLinkTest, ReadsTimesAndClosesOnTheGivenExecutorAlone) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.opened());
  pty.make_raw();
  asio::io_context io;  // run by this thread alone
  auto link = open_dfu_serial_link(io.get_executor(), pty.path, 115200);
  ASSERT_TRUE(link) << link.error().message;
  const RuntimeHeld held(utils::bridge_runtime());
  ASSERT_TRUE(held.holding());

  // The reply waits in the tty until the test's own turn of io takes it, all within that turn.
  Read reply;
  spawn_read(io, *link->reader, Clock::now() + kStuckAfter, reply);
  io.restart();
  io.poll();
  ASSERT_FALSE(reply.done);
  pty.send(std::vector<std::uint8_t>{0x5A});
  ASSERT_TRUE(eventually([&] { return pty.unread() == 1; }));
  io.restart();
  io.poll();
  ASSERT_TRUE(reply.done) << "the reply was not read in the turn of the link's own io_context";
  EXPECT_FALSE(reply.result.error) << reply.result.error.message();
  ASSERT_EQ(reply.result.bytes, 1U);
  EXPECT_EQ(reply.buffer[0], 0x5A);

  // Silence ends at the deadline, timed on io.
  Read silence;
  spawn_read(io, *link->reader, Clock::now() + 20ms, silence);
  ASSERT_TRUE(test::run_until(io, [&] { return silence.done; }));
  EXPECT_EQ(silence.result.error, asio::error::timed_out);

  // Both halves gone: the port's close waits for io's next turn, and is done in it.
  link->reader.reset();
  link->writer.reset();
  EXPECT_FALSE(pty.port_closed());
  io.restart();
  io.poll();
  EXPECT_TRUE(pty.port_closed()) << "the port was not closed in the turn of the link's own io_context";
}

}  // namespace
}  // namespace vexa::orvik
