#include "serial/serial_port.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "serial/port_list.hpp"

namespace {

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
