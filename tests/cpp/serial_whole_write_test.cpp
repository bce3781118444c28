// A write the caller cancels reaches the wire whole or not at all: the serial port's own write and
// the upgrade link's writer over a pseudo-terminal whose device end does not read, cancelled before
// the first byte, at it and in the middle; and the owner's end of writing ends a write that has begun.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/upgrade/link.hpp"
#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "serial/serial_port.hpp"
#include "wait_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::serial::IoResult;
using vexa::test::is_aborted;
using vexa::test::kStuckAfter;

// A raw pseudo-terminal pair: the SDK opens the slave by name; the test fills the terminal through
// its own descriptor on the slave and reads the device's end. The kernel holds a terminal's output
// in buffers it allocates up to a limit; once there, a write takes what room is left in the last
// buffer. So after filling the terminal and reading one buffer's worth, exactly `room` more bytes
// are taken before a write stops.
class Terminal : vexa::test::PtyPair {
 public:
  Terminal() {
    if (!opened()) return;
    make_raw();
    // The device's end too: the bytes the test reads there must come as they were written.
    termios ios;
    ::tcgetattr(master, &ios);
    ::cfmakeraw(&ios);
    ::tcsetattr(master, TCSANOW, &ios);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);  // this description only
  }
  using PtyPair::opened;
  const std::string& path() const { return PtyPair::path; }

  void leave_room(std::size_t room) {
    fill();
    line_discipline_full();
    fill();
    free_one_buffer();
    const std::size_t fresh = fill();
    ASSERT_GT(fresh, room);
    free_one_buffer();
    ASSERT_EQ(fill(fresh - room), fresh - room);
  }

  // Reads whatever is there now, without waiting; the filler is skipped.
  void read_now() {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (filler_ > 0 && buffer[i] == 0xEE && wire_.empty()) {
          --filler_;
        } else {
          wire_.push_back(buffer[i]);
        }
      }
    }
  }
  const std::vector<std::uint8_t>& wire() const { return wire_; }
  std::size_t filler() const { return filler_; }

 private:
  int queued() const {
    int n = 0;
    ::ioctl(master, FIONREAD, &n);
    return n;
  }
  std::size_t fill(std::size_t limit = SIZE_MAX) {
    std::size_t n = 0;
    const std::uint8_t byte = 0xEE;
    while (n < limit && ::write(slave, &byte, 1) == 1) ++n;
    filler_ += n;
    return n;
  }
  void free_one_buffer() {
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::uint8_t buffer[512];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_EQ(n, 512);
    filler_ -= 512;
    // The kernel moves as much from its first buffer to the line discipline, and frees it.
    line_discipline_full();
  }
  void line_discipline_full() {
    ASSERT_TRUE(vexa::test::eventually([&] { return queued() >= 4095; })) << "the line discipline never filled";
  }

  std::size_t filler_ = 0;
  std::vector<std::uint8_t> wire_;
};

// A writer under test: opened on a terminal, it writes one frame.
struct Writer {
  virtual ~Writer() = default;
  virtual asio::awaitable<IoResult> write(asio::const_buffer frame) = 0;
  virtual void end_writes() {}
};

struct PortWriter final : Writer {
  explicit PortWriter(std::unique_ptr<vexa::serial::SerialPort> p) : port(std::move(p)) {}
  asio::awaitable<IoResult> write(asio::const_buffer frame) override { return port->async_write(frame); }
  void end_writes() override { port->end_writes(); }
  std::unique_ptr<vexa::serial::SerialPort> port;
};

struct UpgradeWriter final : Writer {
  explicit UpgradeWriter(vexa::orvik::DfuLink l) : link(std::move(l)) {}
  asio::awaitable<IoResult> write(asio::const_buffer frame) override { return link.writer->write(frame); }
  vexa::orvik::DfuLink link;
};

struct WriterCase {
  const char* name;
  std::function<std::unique_ptr<Writer>(asio::io_context&, const std::string&)> open;
};

const WriterCase kWriters[] = {
    {"Port",
     [](asio::io_context& io, const std::string& path) -> std::unique_ptr<Writer> {
       auto port = vexa::serial::open_serial_port(io.get_executor(), path, vexa::serial::PortSettings{});
       if (!port) return nullptr;
       return std::make_unique<PortWriter>(std::move(*port));
     }},
    {"UpgradeLink",
     [](asio::io_context& io, const std::string& path) -> std::unique_ptr<Writer> {
       auto link = vexa::orvik::open_dfu_serial_link(io.get_executor(), path, 115200);
       if (!link) return nullptr;
       return std::make_unique<UpgradeWriter>(std::move(*link));
     }},
};

std::vector<std::uint8_t> frame_of(std::size_t size) {
  std::vector<std::uint8_t> frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i % 200);
  return frame;
}

// One write spawned on the test's io_context under a signal the test emits.
struct Spawned {
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  IoResult result;
};

void spawn(asio::io_context& io, Writer& writer, const std::vector<std::uint8_t>& frame, Spawned& s) {
  auto task = [](Writer& w, asio::const_buffer data, Spawned& out) -> asio::awaitable<void> {
    out.result = co_await w.write(data);
  };
  asio::co_spawn(io, task(writer, asio::buffer(frame), s),
                 asio::bind_cancellation_slot(s.signal.slot(), [&s](std::exception_ptr e) {
                   s.error = e;
                   s.done = true;
                 }));
}

// Runs the io_context and reads the device's end until `done` holds.
template <class Done>
bool run_until(asio::io_context& io, Terminal& terminal, Done done) {
  const auto until = Clock::now() + kStuckAfter;
  while (!done()) {
    if (Clock::now() >= until) return false;
    io.restart();
    io.run_for(1ms);
    terminal.read_now();
  }
  return true;
}

struct Where {
  const char* name;
  std::size_t room;  // what the terminal takes of the frame before the caller cancels
  std::size_t size;
};

const Where kWheres[] = {
    {"BeforeTheFirstByte", 0, 64},
    {"AtTheFirstByte", 1, 64},
    {"MidBuffer", 32, 64},
    // Far more than the terminal holds: the caller cancels while the write waits in its middle.
    {"MidLongBuffer", 16, 256 * 1024},
};

class WholeWriteTest : public ::testing::TestWithParam<std::tuple<WriterCase, Where>> {};

TEST_P(WholeWriteTest, ACancelledWriteGoesOutWholeOrNotAtAll) {
  const auto& [writer_case, where] = GetParam();
  Terminal terminal;
  asio::io_context io;
  auto writer = writer_case.open(io, terminal.path());
  ASSERT_TRUE(writer);
  terminal.leave_room(where.room);
  const auto frame = frame_of(where.size);

  Spawned s;
  spawn(io, *writer, frame, s);
  io.restart();
  io.poll();
  ASSERT_FALSE(s.done) << "the write needs more room than the terminal has";
  s.signal.emit(asio::cancellation_type::terminal);
  if (where.room == 0) {
    // Nothing has gone: the caller's cancellation ends the write at once, with nothing sent.
    ASSERT_TRUE(run_until(io, terminal, [&] { return s.done; }));
    EXPECT_TRUE(is_aborted(s.error));
    ASSERT_TRUE(run_until(io, terminal, [&] { return terminal.filler() == 0; }));
    EXPECT_TRUE(terminal.wire().empty());
    return;
  }
  // Begun: the rest goes out once the device reads again, and the write ends with all of it.
  io.restart();
  io.run_for(100ms);
  ASSERT_FALSE(s.done) << "the write ended before the device read the rest";
  ASSERT_TRUE(run_until(io, terminal, [&] { return s.done && terminal.wire().size() >= frame.size(); }))
      << terminal.wire().size() << " of " << frame.size() << " bytes";
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.result.error) << s.result.error.message();
  EXPECT_EQ(s.result.bytes, frame.size());
  EXPECT_EQ(terminal.wire(), frame);
}

INSTANTIATE_TEST_SUITE_P(Writers, WholeWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kWriters), ::testing::ValuesIn(kWheres)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The owner of the port ends writing on its way to closing it: a write that has begun and that no
// cancellation stops ends then, with the port's bad_descriptor, and later writes fail without
// waiting for room.
TEST(WholeWriteEnd, EndingWritesEndsAWriteThatHasBegun) {
  Terminal terminal;
  asio::io_context io;
  auto writer = kWriters[0].open(io, terminal.path());
  ASSERT_TRUE(writer);
  terminal.leave_room(16);
  const auto frame = frame_of(64);
  Spawned s;
  spawn(io, *writer, frame, s);
  io.restart();
  io.poll();
  s.signal.emit(asio::cancellation_type::terminal);
  ASSERT_FALSE(s.done);
  writer->end_writes();
  // Nothing reads the device's end from here on: a write still waiting for room would never end.
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return s.done; }));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.result.error, asio::error::bad_descriptor);
  EXPECT_EQ(s.result.bytes, 16U);

  Spawned later;
  spawn(io, *writer, frame, later);
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return later.done; }));
  EXPECT_EQ(later.result.error, asio::error::bad_descriptor);
}

// A line that has stopped taking bytes (the device's end reads nothing from here on): a frame the
// port took part of is given up at its deadline, or once its caller has cancelled it and the line
// has taken nothing for a while; what the port still held of it is dropped, so nothing of it
// reaches the device when it reads again.
enum class GiveUp { AtTheDeadline, OnCancellation };

class StoppedLineTest : public ::testing::TestWithParam<GiveUp> {};

TEST_P(StoppedLineTest, AFrameGivenUpLeavesNothingOnTheLine) {
  Terminal terminal;
  asio::io_context io;
  auto port = vexa::serial::open_serial_port(io.get_executor(), terminal.path(), vexa::serial::PortSettings{});
  ASSERT_TRUE(port);
  terminal.leave_room(16);
  const auto frame = frame_of(64);
  const bool at_deadline = GetParam() == GiveUp::AtTheDeadline;
  const auto deadline = at_deadline ? Clock::now() + 50ms : Clock::time_point::max();

  Spawned s;
  auto task = [](vexa::serial::SerialPort& p, asio::const_buffer data, Clock::time_point until,
                 Spawned& out) -> asio::awaitable<void> { out.result = co_await p.async_write_until(data, until); };
  asio::co_spawn(io, task(**port, asio::buffer(frame), deadline, s),
                 asio::bind_cancellation_slot(s.signal.slot(), [&s](std::exception_ptr e) {
                   s.error = e;
                   s.done = true;
                 }));
  io.restart();
  io.poll();
  ASSERT_FALSE(s.done) << "the write needs more room than the terminal has";
  if (!at_deadline) s.signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return s.done; })) << "the write never gave up";
  if (at_deadline) {
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.result.error, asio::error::timed_out);
    EXPECT_EQ(s.result.bytes, 16U);
  } else {
    EXPECT_TRUE(is_aborted(s.error));
  }
  terminal.read_now();
  EXPECT_TRUE(terminal.wire().empty()) << terminal.wire().size() << " bytes of the frame reached the device";
}

INSTANTIATE_TEST_SUITE_P(GiveUps, StoppedLineTest, ::testing::Values(GiveUp::AtTheDeadline, GiveUp::OnCancellation),
                         [](const auto& info) {
                           return info.param == GiveUp::AtTheDeadline ? "AtTheDeadline" : "OnCancellation";
                         });

}  // namespace
