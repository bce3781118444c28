// Reads that wait with a ready host (an event loop's thread) instead of with Asio's reactor.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "serial/serial_port.hpp"
#include "utils/ready_host.hpp"
#include "utils/start_here.hpp"

namespace {

using namespace std::chrono_literals;
using vexa::serial::IoResult;
using vexa::serial::open_serial_port;
using vexa::serial::PortSettings;
using vexa::serial::SerialPort;
using vexa::test::kStuckAfter;
using vexa::utils::ReadyHost;
using vexa::utils::ReadyHostHere;
using vexa::utils::ReadyWaiter;
using vexa::utils::RunNextHere;

// A host the test drives by hand: it remembers what it watches, and tells the waiters when told.
class FakeHost final : public ReadyHost, public std::enable_shared_from_this<FakeHost> {
 public:
  bool watch(int fd, std::weak_ptr<ReadyWaiter> waiter) override {
    std::lock_guard lock(mutex_);
    ++watch_calls;
    watched_[fd] = std::move(waiter);
    return accept;
  }
  void forget(int fd) override {
    std::lock_guard lock(mutex_);
    forgotten.push_back(fd);
    forgotten_while_open.push_back(::fcntl(fd, F_GETFD) != -1);
    watched_.erase(fd);
  }
  // Tells every watched port's waiter that bytes may have come, as a loop's drain does: the
  // operations it carries on may wait with this host again.
  void fire() {
    ReadyHostHere host_here(shared_from_this());
    for (auto& waiter : waiters()) {
      RunNextHere here;
      waiter->ready(*this);
    }
  }
  void gone() {
    for (auto& waiter : waiters()) waiter->host_gone(*this);
  }
  std::vector<int> watched_fds() {
    std::lock_guard lock(mutex_);
    std::vector<int> fds;
    for (auto& [fd, w] : watched_) fds.push_back(fd);
    return fds;
  }

  bool accept = true;
  int watch_calls = 0;
  std::vector<int> forgotten;
  std::vector<bool> forgotten_while_open;

 private:
  std::vector<std::shared_ptr<ReadyWaiter>> waiters() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ReadyWaiter>> live;
    for (auto& [fd, w] : watched_) {
      if (auto l = w.lock()) live.push_back(std::move(l));
    }
    return live;
  }

  std::mutex mutex_;
  std::map<int, std::weak_ptr<ReadyWaiter>> watched_;
};

// The test thread plays the loop: it starts reads in their own strand with the host current, as
// the bridge starts a call's first turn. A worker thread runs the port's timer and whatever is
// posted.
class ReadyHostTest : public ::testing::Test {
 protected:
  using Strand = asio::strand<vexa::utils::StartHereExecutor<asio::io_context::executor_type>>;

  void SetUp() override {
    ASSERT_TRUE(pty_.opened());
    worker_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    port_.reset();
    work_.reset();
    if (worker_.joinable()) worker_.join();
  }

  // By default no time-out comes while the test runs, however slowly.
  void open(
      std::chrono::milliseconds read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStuckAfter)) {
    auto opened = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200, read_timeout});
    ASSERT_TRUE(opened) << opened.error().message;
    port_ = std::move(*opened);
  }

  struct Read {
    std::promise<IoResult> promise;
    std::future<IoResult> future = promise.get_future();
    std::thread::id finished_on;
    std::array<char, 64> buffer{};
    bool done() { return future.wait_for(0s) == std::future_status::ready; }
  };

  // Starts a read on this thread, with `host` current, in a strand of its own.
  std::shared_ptr<Read> start_read(const std::shared_ptr<ReadyHost>& host, asio::cancellation_slot slot = {}) {
    auto read = std::make_shared<Read>();
    auto strand = asio::make_strand(vexa::utils::StartHereExecutor(io_.get_executor()));
    ReadyHostHere host_here(host);
    RunNextHere here;
    asio::co_spawn(
        strand,
        [](SerialPort& port, std::shared_ptr<Read> r) -> asio::awaitable<void> {
          IoResult got = co_await port.async_read_some(asio::buffer(r->buffer));
          r->finished_on = std::this_thread::get_id();
          r->promise.set_value(got);
        }(*port_, read),
        asio::bind_cancellation_slot(slot, asio::detached));
    return read;
  }

  // `queued`: returns once the bytes wait in the port's queue (for a read that nobody but the
  // test's host will take).
  void device_sends(const std::string& bytes, bool queued = true) {
    pty_.send(bytes);
    if (!queued) return;
    pollfd p{pty_.slave, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStuckAfter).count())), 1);
  }

  static IoResult outcome(Read& r) {
    EXPECT_EQ(r.future.wait_for(kStuckAfter), std::future_status::ready);
    return r.future.get();
  }

  // Keeps the worker busy, and with it the port's timer, until released: a short time-out then
  // cannot come before what the test does first, however late this thread runs.
  class WorkerHeld {
   public:
    explicit WorkerHeld(asio::io_context& io) {
      asio::post(io, [released = released_.get_future().share()] { released.wait(); });
    }
    ~WorkerHeld() { release(); }
    void release() {
      if (!released_now_) {
        released_now_ = true;
        released_.set_value();
      }
    }

   private:
    std::promise<void> released_;
    bool released_now_ = false;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread worker_;
  std::unique_ptr<SerialPort> port_;
  vexa::test::PtyPair pty_;
};

TEST_F(ReadyHostTest, ReplyIsReadAndHandledOnTheHostsThread) {
  open();
  auto host = std::make_shared<FakeHost>();
  auto first = start_read(host);
  ASSERT_EQ(host->watched_fds().size(), 1u);
  host->fire();  // nothing has come yet: the read keeps waiting
  EXPECT_FALSE(first->done());

  device_sends("abc");
  host->fire();
  ASSERT_TRUE(first->done()) << "the read was not carried on within the host's turn";
  IoResult got = first->future.get();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(std::string(first->buffer.data(), got.bytes), "abc");
  EXPECT_EQ(first->finished_on, std::this_thread::get_id());

  // Bytes that came before the next read are taken at once; the port is watched only once.
  device_sends("de");
  auto second = start_read(host);
  got = outcome(*second);
  EXPECT_EQ(std::string(second->buffer.data(), got.bytes), "de");
  auto third = start_read(host);
  device_sends("f");
  host->fire();
  ASSERT_TRUE(third->done());
  EXPECT_EQ(std::string(third->buffer.data(), third->future.get().bytes), "f");
  EXPECT_EQ(host->watch_calls, 1);
}

TEST_F(ReadyHostTest, ReadWithoutAHostOrRefusedGoesThroughTheReactor) {
  open();
  auto refusing = std::make_shared<FakeHost>();
  refusing->accept = false;
  for (std::shared_ptr<ReadyHost> host : {std::shared_ptr<ReadyHost>(), std::shared_ptr<ReadyHost>(refusing)}) {
    auto read = start_read(host);
    device_sends("xy", false);
    IoResult got = outcome(*read);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(std::string(read->buffer.data(), got.bytes), "xy");
    EXPECT_NE(read->finished_on, std::this_thread::get_id());
  }
}

// However a parked read ends early, it ends once, with the error a reactor read would give.
TEST_F(ReadyHostTest, ParkedReadEndsByTimeOutCancellationCloseOrHostGone) {
  struct Case {
    const char* name;
    std::error_code expected;
  };
  const Case cases[] = {{"time-out", asio::error::timed_out},
                        {"cancellation", asio::error::operation_aborted},
                        {"close", asio::error::operation_aborted},
                        {"host gone", asio::error::operation_aborted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "time-out") {
      open(50ms);
    } else {
      open();
    }
    auto host = std::make_shared<FakeHost>();
    asio::cancellation_signal signal;
    WorkerHeld held(io_);
    auto read = start_read(host, signal.slot());
    ASSERT_FALSE(read->done());
    held.release();
    const int fd = host->watched_fds().at(0);
    if (name == "cancellation") {
      // Emitted on a worker, as the bridge emits it.
      asio::post(io_, [&] { signal.emit(asio::cancellation_type::all); });
    } else if (name == "close") {
      EXPECT_FALSE(port_->close());
      ASSERT_EQ(host->forgotten, std::vector<int>{fd});
      EXPECT_TRUE(host->forgotten_while_open.at(0)) << "forgotten after the descriptor was closed";
    } else if (name == "host gone") {
      host->gone();
    }
    EXPECT_EQ(outcome(*read).error, c.expected);
    // Late news of bytes finds nothing to end.
    device_sends("z");
    host->fire();
    port_.reset();
    char sink[8];
    (void)::read(pty_.slave, sink, sizeof sink);
  }
}

// A reply that came in time but whose host does not get to it (a busy or stopped loop) is read
// when the time-out comes, not taken for silence.
TEST_F(ReadyHostTest, BytesWaitingForABusyHostAreReadAtTheTimeOut) {
  open(50ms);
  auto host = std::make_shared<FakeHost>();
  WorkerHeld held(io_);
  auto read = start_read(host);
  device_sends("late");
  held.release();
  IoResult got = outcome(*read);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(std::string(read->buffer.data(), got.bytes), "late");
  EXPECT_NE(read->finished_on, std::this_thread::get_id());
}

TEST_F(ReadyHostTest, ReplyInPiecesParksAgainForTheRest) {
  open();
  auto host = std::make_shared<FakeHost>();
  std::promise<std::string> whole;
  auto strand = asio::make_strand(vexa::utils::StartHereExecutor(io_.get_executor()));
  {
    ReadyHostHere host_here(host);
    RunNextHere here;
    asio::co_spawn(
        strand,
        [](SerialPort& port, std::promise<std::string>& out) -> asio::awaitable<void> {
          std::string got;
          std::array<char, 16> chunk{};
          while (got.size() < 5) {
            IoResult r = co_await port.async_read_some(asio::buffer(chunk));
            if (r.error) break;
            got.append(chunk.data(), r.bytes);
          }
          out.set_value(got);
        }(*port_, whole),
        asio::detached);
  }
  auto future = whole.get_future();
  device_sends("12");
  host->fire();
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  device_sends("345");
  host->fire();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), "12345");
}

}  // namespace
