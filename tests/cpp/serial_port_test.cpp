#include "serial/serial_port.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "serial/port_list.hpp"
#include "utils/forks.hpp"

namespace {

using vexa::serial::IoResult;
using vexa::serial::open_serial_port;
using vexa::serial::PortSettings;
using vexa::test::eventually;

// The SDK opens the slave by name, the test plays the device on the master.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.opened()); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return vexa::test::run(io_, std::move(task));
  }

  // Whether the tty refuses further opens by ordinary users.
  bool tty_exclusive() {
    int exclusive = 0;
    EXPECT_EQ(::ioctl(pty_.slave, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
  }

  asio::io_context io_;
  vexa::test::PtyPair pty_;
};

TEST_F(PtyTest, WritesAndReadsBytes) {
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port.has_value()) << port.error().message;
  const std::vector<std::uint8_t> request{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  auto written = run((*port)->async_write(asio::buffer(request)));
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.bytes, request.size());
  EXPECT_EQ(pty_.received(request.size()), request);

  // Raw mode: bytes a terminal would translate (CR, ^C, ^S) arrive unchanged.
  const std::uint8_t reply[] = {0x0D, 0x03, 0x13, 0x0A, 0x00, 0xFF};
  pty_.send(reply);
  std::vector<std::uint8_t> got;
  while (got.size() < sizeof reply) {
    std::uint8_t buf[64];
    auto read = run((*port)->async_read_some(asio::buffer(buf)));
    ASSERT_FALSE(read.error) << read.error.message();
    got.insert(got.end(), buf, buf + read.bytes);
  }
  EXPECT_EQ(got, std::vector<std::uint8_t>(reply, reply + sizeof reply));
}

TEST_F(PtyTest, SilentLineTimesOut) {
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ((*port)->read_timeout(), std::chrono::milliseconds(100));
  std::uint8_t buf[16];
  auto read = run((*port)->async_read_some(asio::buffer(buf)));
  EXPECT_EQ(read.error, asio::error::timed_out);
  EXPECT_EQ(read.bytes, 0U);
}

// A caller's deadline shorter than the line's time-out ends the read at the deadline; the timer
// left running for it must not cut short a later read that has the full time-out. Deadline and
// time-out lie a hang's bound apart, so that a crowded machine, which may run a read's end late
// by tens of milliseconds, cannot make the one look like the other.
TEST_F(PtyTest, ReadDeadlineEndsOnlyItsOwnRead) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto long_timeout = std::chrono::duration_cast<milliseconds>(vexa::test::kStuckAfter);
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200, long_timeout});
  ASSERT_TRUE(port.has_value());
  std::uint8_t buf[16];

  auto past = run((*port)->async_read_some_until(asio::buffer(buf), Clock::now() - milliseconds(1)));
  EXPECT_EQ(past.error, asio::error::timed_out);

  const auto start = Clock::now();
  auto limited = run((*port)->async_read_some_until(asio::buffer(buf), start + milliseconds(20)));
  const auto took = Clock::now() - start;
  EXPECT_EQ(limited.error, asio::error::timed_out);
  EXPECT_GE(took, milliseconds(20));
  EXPECT_LT(took, long_timeout) << "ended by the line's time-out, not the deadline";

  // The next read starts with its full time-out; a byte sent after the deadline's moment still
  // reaches it.
  std::thread late([this] {
    std::this_thread::sleep_for(milliseconds(50));
    pty_.send("\x5A");
  });
  // Run to its own end only: the port keeps its line timer armed after a read, and the context
  // would not run out of work before that time-out.
  auto full_done = vexa::test::spawn_future(io_.get_executor(), (*port)->async_read_some(asio::buffer(buf)));
  const bool ended = vexa::test::run_until(
      io_, [&] { return full_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  late.join();
  ASSERT_TRUE(ended);
  const auto full = full_done.get();
  ASSERT_FALSE(full.error) << full.error.message();
  ASSERT_EQ(full.bytes, 1U);
  EXPECT_EQ(buf[0], 0x5A);

  // A deadline later than the time-out leaves the time-out in charge.
  EXPECT_FALSE((*port)->close());
  auto port_100ms = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port_100ms.has_value());
  const auto began = Clock::now();
  auto longer = run((*port_100ms)->async_read_some_until(asio::buffer(buf), began + long_timeout));
  EXPECT_EQ(longer.error, asio::error::timed_out);
  EXPECT_LT(Clock::now() - began, long_timeout) << "ended by the deadline, not the line's time-out";
}

// A read that starts after its deadline (its reader resumed late) still takes what has come, and
// times out only when nothing has.
TEST_F(PtyTest, ReadPastItsDeadlineTakesWhatHasCome) {
  using Clock = std::chrono::steady_clock;
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port.has_value());
  const auto past = Clock::now() - std::chrono::milliseconds(5);
  std::uint8_t buf[16];

  const std::uint8_t reply[] = {0x01, 0x03, 0x02};
  pty_.send(reply);
  ASSERT_TRUE(eventually([&] { return pty_.unread() >= 3; }));
  auto waiting = run((*port)->async_read_some_until(asio::buffer(buf), past));
  ASSERT_FALSE(waiting.error) << waiting.error.message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + waiting.bytes), std::vector<std::uint8_t>(reply, reply + 3));

  auto nothing = run((*port)->async_read_some_until(asio::buffer(buf), past));
  EXPECT_EQ(nothing.error, asio::error::timed_out);
  EXPECT_EQ(nothing.bytes, 0U);

  // An empty buffer takes nothing, and is no end of the stream.
  pty_.send(reply);
  ASSERT_TRUE(eventually([&] { return pty_.unread() >= 3; }));
  auto empty = run((*port)->async_read_some_until(asio::mutable_buffer(), past));
  EXPECT_EQ(empty.error, asio::error::timed_out);
  EXPECT_EQ(pty_.unread(), 3);
}

// A read ended by its limit takes what came while the cancel was on its way. The port's own
// context runs its timer, which cancels the waiting read; the reader's context, which the test
// holds, runs the read's end only once bytes have come.
TEST_F(PtyTest, ReadEndedByItsLimitTakesWhatCameMeanwhile) {
  asio::io_context reader;
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200, std::chrono::milliseconds(20)});
  ASSERT_TRUE(port.has_value());
  std::uint8_t buf[16];
  auto done = vexa::test::spawn_future(reader.get_executor(), (*port)->async_read_some(asio::buffer(buf)));
  reader.poll();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the read waits for bytes";
  // Nothing but the read's limit is due on the port's context.
  ASSERT_EQ(io_.run_one_for(vexa::test::kStuckAfter), 1U);

  const std::uint8_t reply[] = {0x01, 0x03, 0x02};
  pty_.send(reply);
  ASSERT_TRUE(eventually([&] { return pty_.unread() >= 3; }));
  io_.poll();
  ASSERT_TRUE(vexa::test::run_until(
      reader, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const auto got = done.get();
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + got.bytes), std::vector<std::uint8_t>(reply, reply + 3));
}

TEST_F(PtyTest, DiscardDropsUnreadInput) {
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port.has_value());
  const std::uint8_t stale[] = {1, 2, 3, 4};
  pty_.send(stale);
  ASSERT_TRUE(eventually([&] { return pty_.unread() >= 4; }));
  ASSERT_EQ(pty_.unread(), 4);
  EXPECT_FALSE((*port)->discard_input());
  EXPECT_EQ(pty_.unread(), 0);

  // Dropping tells whether anything had come.
  EXPECT_EQ((*port)->drop_input(), false);
  pty_.send(stale);
  ASSERT_TRUE(eventually([&] { return pty_.unread() >= 4; }));
  ASSERT_EQ(pty_.unread(), 4);
  EXPECT_EQ((*port)->drop_input(), true);
  EXPECT_EQ(pty_.unread(), 0);
  EXPECT_EQ((*port)->drop_input(), false);
}

TEST_F(PtyTest, PortIsExclusive) {
  auto first = open_serial_port(io_.get_executor(), pty_.path, PortSettings{460800});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(tty_exclusive());
  auto second = open_serial_port(io_.get_executor(), pty_.path, PortSettings{460800});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "could not open " + pty_.path + ": port is already open");

  EXPECT_FALSE((*first)->close());
  EXPECT_FALSE((*first)->is_open());
  EXPECT_FALSE(tty_exclusive());
  auto again = open_serial_port(io_.get_executor(), pty_.path, PortSettings{460800});
  EXPECT_TRUE(again.has_value());

  std::uint8_t buf[4];
  auto read = run((*first)->async_read_some(asio::buffer(buf)));
  EXPECT_EQ(read.error, asio::error::bad_descriptor);
}

namespace {

// A forked child that has not run yet: it is forked without the process's fork handlers and stops
// itself at once, as a child the scheduler has not reached yet. Its copies of the descriptors
// share their open files (and a port's lock) with this process until it is killed.
class StoppedChild {
 public:
  StoppedChild() {
    pid_ = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (pid_ == 0) {
      ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGSTOP);
      ::syscall(SYS_exit_group, 0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// This process's descriptors of `path`.
std::size_t descriptors_of(const std::string& path) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++n;
  }
  return n;
}

}  // namespace

// A forked child's copy of the port shares the port's lock with the parent until the child's fork
// handler closes it; the child here never runs one.
TEST_F(PtyTest, AChildThatHasNotRunKeepsNeitherThePortNorItsLock) {
  auto first = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(first.has_value());
  StoppedChild child;
  ASSERT_TRUE(child.stopped());

  const std::string refused = "could not open " + pty_.path + ": port is already open";
  auto while_open = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_FALSE(while_open.has_value());
  EXPECT_EQ(while_open.error().message, refused);
  EXPECT_FALSE((*first)->close());
  auto again = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  EXPECT_TRUE(again.has_value()) << again.error().message;
  // The reopened port is as exclusive as the first against anyone who opens it on their own.
  auto beside = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error().message, refused);
}

// An open refused after it locked the port lets go of the lock before it closes the descriptor: a
// child forked while the open ran has a copy that neither the registry saw nor the child has closed.
// The open is held between its open of the device and its bookkeeping (by the registry's lock,
// which a fork would take too), and the child is forked then.
TEST_F(PtyTest, AnOpenRefusedAfterItLockedThePortLetsTheLockGoThatAChildThatHasNotRunShares) {
  const std::size_t own = descriptors_of(pty_.path);
  std::unique_lock registry(vexa::utils::detail::descriptors_lock());
  auto refused = std::async(std::launch::async,
                            [&] { return open_serial_port(io_.get_executor(), pty_.path, PortSettings{12345}); });
  ASSERT_TRUE(eventually([&] { return descriptors_of(pty_.path) > own; }));
  StoppedChild child;
  ASSERT_TRUE(child.stopped());
  registry.unlock();
  auto port = refused.get();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message, "could not open " + pty_.path + ": unsupported baud rate 12345 (Invalid argument)");
  auto again = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  EXPECT_TRUE(again.has_value()) << again.error().message;
}

TEST_F(PtyTest, RefusedSettings) {
  struct Case {
    std::uint32_t baudrate;
    std::string message;
  };
  const Case cases[] = {
      {0, "could not open " + pty_.path + ": invalid baud rate 0"},
      {12345, "could not open " + pty_.path + ": unsupported baud rate 12345 (Invalid argument)"},
  };
  for (const auto& c : cases) {
    auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{c.baudrate});
    ASSERT_FALSE(port.has_value()) << c.baudrate;
    EXPECT_EQ(port.error().message, c.message);
    EXPECT_FALSE(tty_exclusive()) << c.baudrate;
  }
  // A refusal leaves the port free.
  EXPECT_TRUE(open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200}).has_value());
}

// Readers on a multi-thread context without a strand: the time-out may fire on one worker while
// the read is still being started on another, and must still end that read.
TEST_F(PtyTest, DeadlineHoldsForReadersOffAnyStrand) {
  using Clock = std::chrono::steady_clock;
  auto port = open_serial_port(io_.get_executor(), pty_.path, PortSettings{115200});
  ASSERT_TRUE(port.has_value());
  auto guard = asio::make_work_guard(io_);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([this] { io_.run(); });
  int hung = 0;
  for (int i = 0; i < 3000 && hung == 0; ++i) {
    std::uint8_t buf[4];
    auto deadline = Clock::now() + std::chrono::microseconds(i % 50);
    auto done =
        vexa::test::spawn_future(io_.get_executor(), (*port)->async_read_some_until(asio::buffer(buf), deadline));
    // A read that never ends is a hang; one that a crowded machine runs seconds late is not.
    if (done.wait_for(vexa::test::kStuckAfter) != std::future_status::ready) {
      ++hung;
      (*port)->close();
      done.wait();
      break;
    }
    EXPECT_EQ(done.get().error, asio::error::timed_out);
  }
  guard.reset();
  io_.stop();
  for (auto& w : workers) w.join();
  EXPECT_EQ(hung, 0);
}

// A port whose reads are never told that bytes have come, as when the worker that would tell them
// stays busy: a read ends only when something cancels it. read_now takes what has come.
// `cancelled_read` tells how a cancelled read ends.
class UntoldPort final : public vexa::serial::SerialPort {
 public:
  explicit UntoldPort(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::any_io_executor get_executor() override { return executor_; }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return 115200; }
  std::chrono::milliseconds read_timeout() const override { return std::chrono::milliseconds::zero(); }
  bool is_open() const override { return true; }

  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer buffer) override {
    asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
    ++waiting;
    auto [ec] = co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    --waiting;
    switch (cancelled_read) {
      case CancelledRead::Returns: break;
      case CancelledRead::ReturnsLater:
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::post(executor_, asio::use_awaitable);
        break;
      case CancelledRead::Throws:
        if (ec) throw std::system_error(ec);
        break;
      case CancelledRead::Fails: throw std::system_error(std::error_code(EIO, std::system_category()));
      case CancelledRead::TakesAndSucceeds:
        if (std::optional<IoResult> got = read_now(buffer)) co_return *got;
        break;
      case CancelledRead::TakesAndReportsCancelled:
        if (std::optional<IoResult> got = read_now(buffer)) co_return IoResult{ec, got->bytes};
        break;
    }
    co_return IoResult{ec, 0};
  }
  std::optional<IoResult> read_now(asio::mutable_buffer buffer) override {
    if (come.empty() || buffer.size() == 0) return std::nullopt;
    const std::size_t n = std::min(buffer.size(), come.size());
    std::memcpy(buffer.data(), come.data(), n);
    come.erase(come.begin(), come.begin() + static_cast<std::ptrdiff_t>(n));
    return IoResult{{}, n};
  }
  asio::awaitable<IoResult> async_write(asio::const_buffer data) override { co_return IoResult{{}, data.size()}; }
  std::error_code discard_input() override {
    come.clear();
    return {};
  }
  std::error_code close() override { return {}; }

  std::vector<std::uint8_t> come;  // bytes that have come and are not read yet
  enum class CancelledRead {
    Returns,       // with its error, at once
    ReturnsLater,  // with its error, a turn of the context later
    Throws,        // throws its error
    Fails,         // throws a failure of the port, not a cancellation
    // Takes what has come, as a read does whose bytes were on their way in when its cancellation
    // reached it, and ends with success, or with its cancellation and the bytes' count.
    TakesAndSucceeds,
    TakesAndReportsCancelled,
  } cancelled_read = CancelledRead::Returns;
  int waiting = 0;  // reads waiting to be told

 private:
  asio::any_io_executor executor_;
  std::string name_ = "untold";
};

// The default read with a deadline, ended by its deadline: bytes that came in time are the result,
// whether the read took them before its cancellation or the look after the deadline finds them;
// only a read that nothing came for times out, however the port's read ends on its cancellation.
// A failure of the port is no time-out.
TEST(SerialPortDefault, ReadEndedByItsDeadline) {
  using Clock = std::chrono::steady_clock;
  using CancelledRead = UntoldPort::CancelledRead;
  const std::vector<std::uint8_t> reply{0x01, 0x03, 0x02};
  struct Case {
    const char* what;
    CancelledRead cancelled_read;
    bool came;
    std::error_code error;  // the read's error; none: the reply is read
    bool throws = false;    // the port's failure, thrown
  };
  const std::error_code none{};
  const Case cases[] = {
      {"nothing came", CancelledRead::Returns, false, asio::error::timed_out},
      {"bytes came, the read untold", CancelledRead::Returns, true, none},
      {"the read took them and succeeded", CancelledRead::TakesAndSucceeds, true, none},
      {"the read took them and ended cancelled", CancelledRead::TakesAndReportsCancelled, true, none},
      {"nothing came, the read throws its cancellation", CancelledRead::Throws, false, asio::error::timed_out},
      {"bytes came, the read throws its cancellation", CancelledRead::Throws, true, none},
      {"the port fails the cancelled read", CancelledRead::Fails, true, none, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    UntoldPort port(io.get_executor());
    port.cancelled_read = c.cancelled_read;
    if (c.came) port.come = reply;
    std::uint8_t buf[16];
    auto read = vexa::test::spawn_future(
        io.get_executor(), port.async_read_some_until(asio::buffer(buf), Clock::now() + std::chrono::milliseconds(20)));
    io.run();
    if (c.throws) {
      try {
        read.get();
        ADD_FAILURE() << c.what << ": no failure";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::system_category())) << c.what;
      }
      continue;
    }
    const IoResult got = read.get();
    EXPECT_EQ(got.error, c.error) << c.what << ": " << got.error.message();
    const std::vector<std::uint8_t> expected = c.error ? std::vector<std::uint8_t>{} : reply;
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + got.bytes), expected) << c.what;
    EXPECT_TRUE(port.come.empty()) << c.what;
  }
}

// The caller's cancellation ends the read and the wait for the deadline alike: the read ends
// cancelled, not timed out, and takes nothing; as the port's read ends, with the error or thrown,
// before the wait or after it.
TEST(SerialPortDefault, CallersCancellationEndsTheReadAsCancelled) {
  using Clock = std::chrono::steady_clock;
  using CancelledRead = UntoldPort::CancelledRead;
  struct Case {
    const char* what;
    CancelledRead cancelled_read;
    bool thrown;
  };
  const Case cases[] = {
      {"the read ends first", CancelledRead::Returns, false},
      {"the wait ends first", CancelledRead::ReturnsLater, false},
      {"the read throws", CancelledRead::Throws, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    UntoldPort port(io.get_executor());
    port.cancelled_read = c.cancelled_read;
    std::uint8_t buf[16];
    asio::cancellation_signal cancel;
    auto read =
        vexa::test::spawn_future(io.get_executor(), cancel.slot(),
                                 port.async_read_some_until(asio::buffer(buf), Clock::now() + std::chrono::hours(1)));
    ASSERT_TRUE(vexa::test::run_until(io, [&] { return port.waiting > 0; })) << c.what;
    port.come = {0x01};
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(vexa::test::run_until(io, [&] {
      return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << c.what;
    if (c.thrown) {
      EXPECT_TRUE(vexa::test::is_aborted([&] {
        try {
          read.get();
        } catch (...) {
          return std::current_exception();
        }
        return std::exception_ptr();
      }()))
          << c.what;
    } else {
      const IoResult got = read.get();
      EXPECT_EQ(got.error, asio::error::operation_aborted) << c.what;
      EXPECT_EQ(got.bytes, 0U) << c.what;
    }
    EXPECT_EQ(port.come.size(), 1U) << c.what;
  }
}

TEST(SerialPortOpen, MissingPortGivesTheSystemText) {
  asio::io_context io;
  auto port = open_serial_port(io.get_executor(), "/dev/vexa-no-such-port", PortSettings{115200});
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message, "could not open /dev/vexa-no-such-port: No such file or directory");
}

TEST(PortList, UsbPortsCarryTheirIds) {
  auto ports = vexa::serial::list_ports();
  ASSERT_TRUE(ports.has_value()) << ports.error().message;
  for (const auto& p : *ports) {
    EXPECT_FALSE(p.name.empty());
    EXPECT_EQ(p.vid.has_value(), p.pid.has_value()) << p.name;
  }
}

}  // namespace
