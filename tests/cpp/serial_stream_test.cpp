// Serial streams on pseudo-terminal pairs: the read loop feeding a parser whose channel a dispatch
// task reads, frames split across reads and many in one, writes in call order, the refused second
// open, the end of the stream closing the port and a later start opening it again, and the
// upgrade's open; and the read loop over a port double that ends it either way it can end.
#include "serial/serial_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "give_up_moments.hpp"
#include "log_capture.hpp"
#include "proto_test_support.hpp"
#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "tutel/dispatch.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/turn_claim.hpp"

namespace vexa::serial {
namespace {

using test::Bytes;
using test::eventually;
using namespace std::chrono_literals;
constexpr const char* kSerialTarget = "vexa_device_sdk::serial::serialport";
constexpr const char* kPySerialTarget = "vexa_device_sdk::python::py_serial";
constexpr std::uint8_t kApp = 1, kDongle = 2;

Bytes dongle_frame(std::uint32_t msg_id) {
  tutel_proto::DongleApp m;
  m.msg_id = msg_id;
  return test::kit_frame(kDongle, kApp, m.encode());
}

std::string dongle_json(std::uint32_t msg_id) { return R"({"Dongle2App":{"msgId":)" + std::to_string(msg_id) + "}}"; }

// The message callback's stand-in, called from the dispatch task's worker.
class WaitingSink final : public tutel::MessageSink {
 public:
  bool wants_messages() override { return true; }
  void deliver(std::string_view, std::string_view json,
               const std::shared_ptr<const vexa::utils::CallOffMark>&) override {
    std::lock_guard lock(mutex_);
    json_.emplace_back(json);
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, test::kStuckAfter, [&] { return json_.size() >= n; });
    return json_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return json_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> json_;
};

// The records of the serial port target: warnings, infos, errors.
using Records = std::array<std::vector<test::LogRecord>, 3>;
Records serial_records() {
  auto& capture = test::log_capture();
  return {capture.records(log::Level::Warn, kSerialTarget), capture.records(log::Level::Info, kSerialTarget),
          capture.records(log::Level::Error, kSerialTarget)};
}

// How many read loops have written their last record: the end of the loop at the end of the
// stream, the read error otherwise.
std::size_t loops_ended() {
  const Records seen = serial_records();
  const auto ends = [](const std::vector<test::LogRecord>& records, std::string_view text) {
    return std::count_if(records.begin(), records.end(),
                         [&](const test::LogRecord& r) { return r.message.starts_with(text); });
  };
  return static_cast<std::size_t>(ends(seen[1], "listen_serial_stream, end of loop") +
                                  ends(seen[2], "failed to read from serial port: "));
}

// Every record of the serial port target written since `before` was taken (every one, by default)
// must have been judged, as it was written, to find the port closed. Returns how many there were.
std::size_t expect_each_found_the_port_closed(const Records& before = {}) {
  const Records after = serial_records();
  std::size_t judged = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    for (std::size_t j = before[i].size(); j < after[i].size(); ++j) {
      const test::LogRecord& r = after[i][j];
      ++judged;
      EXPECT_EQ(r.verdict, std::optional<bool>(true))
          << "\"" << r.message << "\" was written while the port was still open";
    }
  }
  return judged;
}

// The SDK opens the slave by name, the test plays the device on the master. Raw from the start,
// since bytes are queued before any port opens the tty.
struct Pty : test::PtyPair {
  Pty() { make_raw(); }
  // A loop still reading this tty is ended here, its last record awaited: its records and its
  // close stay out of the next test of the process.
  ~Pty() {
    if (read_by_loop) hang_up();
  }

  // The device goes away: the loop reading this tty ends on the hang-up. Returns once the loop's
  // last record is in. Each record the loop writes meanwhile is judged as it is written, in the
  // log sink: a record promises the port free, so the port must be closed by then.
  void hang_up() {
    read_by_loop = false;
    const std::size_t ended_before = loops_ended();
    const Records before = serial_records();
    {
      auto looking = test::log_capture().look(
          [this](log::Level, std::string_view target, std::string_view) -> std::optional<bool> {
            if (target != kSerialTarget) return std::nullopt;
            return port_closed();
          });
      close_master();
      ASSERT_TRUE(eventually([&] { return loops_ended() > ended_before; })) << "the loop did not end on the hang-up";
    }
    EXPECT_GT(expect_each_found_the_port_closed(before), 0U) << "the loop wrote no record of its end";
  }

  // Set once a stream's start has opened this tty and spawned its read loop.
  bool read_by_loop = false;
};

// Runs `task` on the bridge runtime, as a Python call does.
template <class T>
std::future<T> spawn(asio::awaitable<T> task) {
  return test::spawn_future(utils::bridge_runtime().executor(), std::move(task));
}

template <class T>
T run(asio::awaitable<T> task) {
  auto done = spawn(std::move(task));
  return test::result_of(done);
}

class SerialStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { test::log_capture().clear(); }

  // Starts `handle`'s stream, whose port is `pty`'s tty, with a dispatch task that delivers to
  // `sink`, as the Python start does.
  Result<void> start(Pty& pty, const SerialStreamHandle& handle, const proto::MessageParser& parser) {
    auto started = run(start_data_stream_serial_async(
        parser, handle.port_name, handle.writer, handle.baudrate, [this](const proto::MessageParser& p) {
          ++opened;
          tutel::start_dispatch(p, sink, utils::bridge_runtime().executor());
        }));
    if (started) pty.read_by_loop = true;
    return started;
  }

  std::vector<std::string> logged(log::Level level, const char* target) {
    return test::log_capture().messages(level, target);
  }

  WaitingSink sink;
  int opened = 0;
};

TEST_F(SerialStreamTest, ReadLoopFeedsTheParserWhateverTheChunks) {
  Pty pty;
  // Queued before the start: the first read takes them all at once.
  Bytes burst;
  for (std::uint32_t id = 1; id <= 20; ++id) burst = test::cat({burst, dongle_frame(id)});
  ASSERT_LT(burst.size(), 1024u);
  pty.send(burst);
  auto handle = SerialStreamHandle::make(pty.path, 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  ASSERT_TRUE(start(pty, handle, parser).has_value());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(logged(log::Level::Info, kPySerialTarget), std::vector<std::string>{"Connected to port: " + pty.path});
  EXPECT_EQ(sink.wait_for(20).size(), 20u);

  // One frame in three reads: each piece is taken before the next is sent.
  const Bytes frame = dongle_frame(21);
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 12}, {12, frame.size()}}) {
    pty.send(Bytes(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to)));
    ASSERT_TRUE(eventually([&] { return pty.unread() == 0; }));
  }
  // Two frames and a half, then the rest.
  const Bytes tail = test::cat({dongle_frame(22), dongle_frame(23), dongle_frame(24)});
  const std::size_t cut = tail.size() - 7;
  pty.send(Bytes(tail.begin(), tail.begin() + static_cast<long>(cut)));
  ASSERT_TRUE(eventually([&] { return pty.unread() == 0; }));
  pty.send(Bytes(tail.begin() + static_cast<long>(cut), tail.end()));

  std::vector<std::string> expected;
  for (std::uint32_t id = 1; id <= 24; ++id) expected.push_back(dongle_json(id));
  EXPECT_EQ(sink.wait_for(24), expected);
}

TEST_F(SerialStreamTest, WritesReachTheWireInCallOrder) {
  Pty pty;
  auto handle = SerialStreamHandle::make(pty.path, 115200);
  // Before any start: nothing is written, and the write says why.
  EXPECT_TRUE(run(write_data_async(handle.writer, {0xAA, 0xBB})).has_value());
  EXPECT_EQ(logged(log::Level::Warn, kPySerialTarget),
            std::vector<std::string>{"Failed to write to serial port: port is not open"});

  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  ASSERT_TRUE(start(pty, handle, parser).has_value());
  EXPECT_TRUE(pty.nothing_received());

  // Made in one order, run in the reverse one: the bytes keep the order of the calls.
  std::vector<asio::awaitable<Result<void>>> writes;
  for (std::uint8_t i = 0; i < 8; ++i) {
    writes.push_back(write_data_async(handle.writer, Bytes{i, static_cast<std::uint8_t>(0x10 + i)}));
  }
  std::vector<std::future<Result<void>>> done;
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    done.push_back(spawn(std::move(*it)));
  }
  for (auto& d : done) EXPECT_TRUE(test::result_of(d).has_value());
  Bytes expected;
  for (std::uint8_t i = 0; i < 8; ++i) expected.insert(expected.end(), {i, static_cast<std::uint8_t>(0x10 + i)});
  EXPECT_EQ(pty.received(expected.size()), expected);
  EXPECT_TRUE(run(write_data_async(handle.writer, {})).has_value());
  EXPECT_EQ(logged(log::Level::Warn, kPySerialTarget).size(), 1u);
  EXPECT_TRUE(logged(log::Level::Error, kPySerialTarget).empty());
}

TEST_F(SerialStreamTest, SecondOpenIsRefusedAndTheFirstStreamGoesOn) {
  Pty pty;
  auto handle = SerialStreamHandle::make(pty.path, 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  EXPECT_EQ(parser.receiver_count(), 0u);
  ASSERT_TRUE(start(pty, handle, parser).has_value());
  const auto other = SerialStreamHandle::make(pty.path, 9600);
  for (const SerialStreamHandle* h : {&std::as_const(handle), &other}) {
    auto second = start(pty, *h, parser);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message,
              "Failed to open serial port: could not open " + pty.path + ": port is already open");
  }
  EXPECT_FALSE(other.writer->value.has_value());
  EXPECT_EQ(opened, 1);  // no dispatch was started for a refused open
  // One receiver, the dispatch task's, which reads every message: nothing is pinned unread.
  EXPECT_EQ(parser.receiver_count(), 1u);
  EXPECT_EQ(logged(log::Level::Info, kPySerialTarget).size(), 1u);

  // The first loop and write half are still the ones in use.
  pty.send(dongle_frame(5));
  EXPECT_EQ(sink.wait_for(1), std::vector<std::string>{dongle_json(5)});
  EXPECT_TRUE(run(write_data_async(handle.writer, {1, 2, 3})).has_value());
  EXPECT_EQ(pty.received(3), (Bytes{1, 2, 3}));
}

// A start given up leaves nothing behind, whether the give-up came before its open had ended or
// after the whole start had: no read loop holds the port, a write made afterwards writes nothing,
// and the next start opens the port and streams.
class CalledOffStartTest : public SerialStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CalledOffStartTest, LeavesNothingBehind) {
  const bool after_the_start = GetParam();
  Pty pty;
  auto handle = SerialStreamHandle::make(pty.path, 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  StreamStart given_up = start_data_stream_serial(parser, handle.port_name, handle.writer, handle.baudrate,
                                                  [this](const proto::MessageParser&) { ++opened; });
  if (after_the_start) {
    ASSERT_TRUE(run(std::move(given_up.operation)).has_value());
    given_up.call_off();
  } else {
    given_up.call_off();
    EXPECT_THROW(run(std::move(given_up.operation)), std::system_error);
  }
  EXPECT_EQ(opened, after_the_start ? 1 : 0);
  ASSERT_TRUE(eventually([&] { return pty.port_closed(); })) << "the given-up start still holds the port";
  EXPECT_TRUE(run(write_data_async(handle.writer, {0xAA})).has_value());
  EXPECT_TRUE(pty.nothing_received());
  EXPECT_EQ(logged(log::Level::Warn, kPySerialTarget),
            std::vector<std::string>{"Failed to write to serial port: port is not open"});
  // The stopped loop says nothing: for its caller the stream never was.
  EXPECT_TRUE(logged(log::Level::Error, kSerialTarget).empty());

  ASSERT_TRUE(start(pty, handle, parser).has_value());
  pty.send(dongle_frame(3));
  EXPECT_EQ(sink.wait_for(1), std::vector<std::string>{dongle_json(3)});
  EXPECT_TRUE(run(write_data_async(handle.writer, {1, 2})).has_value());
  EXPECT_EQ(pty.received(2), (Bytes{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(GiveUp, CalledOffStartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterTheStart" : "DuringTheOpen"; });

// A start whose open failed but whose caller gave it up before it heard so (its future cancelled
// while the outcome was on its way): the failure goes with the start, and a write called after
// the give-up fails with nothing of it.
TEST_F(SerialStreamTest, AFailedStartGivenUpLeavesItsFailureToNoLaterWrite) {
  auto handle = SerialStreamHandle::make("/dev/vexa-no-such-port", 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  StreamStart given_up = start_data_stream_serial(parser, handle.port_name, handle.writer, handle.baudrate, nullptr);
  ASSERT_FALSE(run(std::move(given_up.operation)).has_value());
  given_up.call_off();
  EXPECT_TRUE(run(write_data_async(handle.writer, {0xAA})).has_value());
  EXPECT_EQ(logged(log::Level::Warn, kPySerialTarget),
            std::vector<std::string>{"Failed to write to serial port: port is not open"});
}

TEST_F(SerialStreamTest, EndOfStreamClosesThePortAndALaterStartOpensItAgain) {
  // The stream's port name is a link, pointed at a new device once the first has gone, as a
  // device that is plugged in again comes back under its old name.
  const auto dir = std::filesystem::temp_directory_path() / ("vexa-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "ttyDEV";
  auto first = std::make_unique<Pty>();
  std::filesystem::remove(link);
  std::filesystem::create_symlink(first->path, link);
  auto handle = SerialStreamHandle::make(link.string(), 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  ASSERT_TRUE(start(*first, handle, parser).has_value());
  first->send(dongle_frame(1));
  ASSERT_EQ(sink.wait_for(1).size(), 1u);

  // After the hang-up Linux answers the slave's read with end of file or with EIO, whichever the
  // timing of the close gives: either ends the loop, each with records of its own, every one of
  // which finds the port closed.
  first->hang_up();
  using Messages = std::array<std::vector<std::string>, 3>;  // warnings, infos, errors
  const Messages end_of_stream{{{"serial_read EOF, end of stream"}, {"listen_serial_stream, end of loop"}, {}}};
  const Messages read_error{{{}, {}, {"failed to read from serial port: Input/output error"}}};
  const Messages seen{logged(log::Level::Warn, kSerialTarget), logged(log::Level::Info, kSerialTarget),
                      logged(log::Level::Error, kSerialTarget)};
  EXPECT_TRUE(seen == end_of_stream || seen == read_error)
      << "warnings: " << ::testing::PrintToString(seen[0]) << ", infos: " << ::testing::PrintToString(seen[1])
      << ", errors: " << ::testing::PrintToString(seen[2]);
  // The write half left in the slot belongs to a closed port.
  EXPECT_TRUE(run(write_data_async(handle.writer, {7})).has_value());
  EXPECT_EQ(logged(log::Level::Warn, kPySerialTarget),
            std::vector<std::string>{"Failed to write to serial port: port is not open"});

  Pty second;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(second.path, link);
  ASSERT_TRUE(start(second, handle, parser).has_value());
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(parser.receiver_count(), 1u);  // the second start reused the dispatch task
  second.send(dongle_frame(2));
  EXPECT_EQ(sink.wait_for(2), (std::vector<std::string>{dongle_json(1), dongle_json(2)}));
  EXPECT_TRUE(run(write_data_async(handle.writer, {8, 9})).has_value());
  EXPECT_EQ(second.received(2), (Bytes{8, 9}));
  first.reset();
  std::filesystem::remove_all(dir);
}

// A port whose reads all end the stream as its case says, and that tells whether it is closed.
class EndingPort final : public SerialPort {
 public:
  struct State {
    bool closed = false;
  };

  EndingPort(asio::any_io_executor ex, std::error_code end, std::shared_ptr<State> state)
      : ex_(std::move(ex)), end_(end), state_(std::move(state)) {}

  asio::any_io_executor get_executor() override { return ex_; }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return 115200; }
  std::chrono::milliseconds read_timeout() const override { return {}; }
  bool is_open() const override { return !state_->closed; }
  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer) override { co_return IoResult{end_, 0}; }
  asio::awaitable<IoResult> async_write(asio::const_buffer data) override { co_return IoResult{{}, data.size()}; }
  std::error_code discard_input() override { return {}; }
  std::error_code close() override {
    state_->closed = true;
    return {};
  }

 private:
  asio::any_io_executor ex_;
  std::error_code end_;
  std::shared_ptr<State> state_;
  std::string name_ = "ending";
};

// The read loop closes its port however its stream ends, at the end of the stream or on a read
// error, and only then writes its records: each finds the port closed as it is written. A write
// half left behind (the stream's slot keeps one) finds the port closed.
TEST(SerialReadLoop, EndsByClosingThePortBeforeItsRecords) {
  struct Case {
    const char* name;
    std::error_code end;
    std::vector<std::string> warnings, infos, errors;
  };
  const Case cases[] = {
      {"end of stream",
       asio::error::eof,
       {"serial_read EOF, end of stream"},
       {"listen_serial_stream, end of loop"},
       {}},
      {"read error",
       std::error_code(EIO, asio::error::get_system_category()),
       {},
       {},
       {"failed to read from serial port: Input/output error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::log_capture().clear();
    asio::io_context io;
    auto state = std::make_shared<EndingPort::State>();
    PortHalves halves = split_port(std::make_unique<EndingPort>(io.get_executor(), c.end, state));
    auto reader = std::make_shared<AsyncGuarded<SerialReadHalf>>(std::move(halves.reader));
    SerialWriteHalf writer = std::move(halves.writer);

    {
      // The loop runs on this thread alone, as does the look.
      auto looking = test::log_capture().look(
          [state](log::Level, std::string_view target, std::string_view) -> std::optional<bool> {
            if (target != kSerialTarget) return std::nullopt;
            return state->closed;
          });
      test::run(io, listen_serial_stream(std::move(reader), proto::MessageParser("dev", proto::MsgType::Tutel)));
    }
    EXPECT_TRUE(state->closed) << "the loop ended without closing its port";
    const std::uint8_t byte = 7;
    EXPECT_EQ(test::run(io, writer.write_all(asio::buffer(&byte, 1))).error, asio::error::bad_descriptor);
    EXPECT_EQ(test::log_capture().messages(log::Level::Warn, kSerialTarget), c.warnings);
    EXPECT_EQ(test::log_capture().messages(log::Level::Info, kSerialTarget), c.infos);
    EXPECT_EQ(test::log_capture().messages(log::Level::Error, kSerialTarget), c.errors);
    expect_each_found_the_port_closed();
  }
}

TEST_F(SerialStreamTest, UpgradeOpenGivesBothHalves) {
  Pty pty;
  auto halves = open_serial_halves(utils::bridge_runtime().executor(), pty.path, 460800);
  ASSERT_TRUE(halves.has_value()) << halves.error().message;
  EXPECT_EQ(logged(log::Level::Info, kSerialTarget), std::vector<std::string>{"Connected to port: " + pty.path});
  auto again = open_serial_halves(utils::bridge_runtime().executor(), pty.path, 460800);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "could not open " + pty.path + ": port is already open");
  EXPECT_EQ(logged(log::Level::Info, kSerialTarget).size(), 1u);

  // Reader and writer at the same time: a read waits while a write goes out.
  auto reader = halves->reader;
  // The half comes in as a parameter, kept in the coroutine's frame: the lambda is gone by the read.
  auto read = spawn([](ReadHalfHolder reader) -> asio::awaitable<Bytes> {
    auto guard = co_await reader->mutex.lock();
    std::uint8_t buf[16];
    auto r = co_await reader->value.read_some(asio::buffer(buf));
    co_return Bytes(buf, buf + r.bytes);
  }(reader));
  auto writer = halves->writer;
  auto wrote = run([writer]() -> asio::awaitable<IoResult> {
    auto guard = co_await writer->mutex.lock();
    const std::uint8_t bytes[] = {0xA5, 0x01};
    co_return co_await writer->value.write_all(asio::buffer(bytes));
  }());
  EXPECT_FALSE(wrote.error);
  EXPECT_EQ(pty.received(2), (Bytes{0xA5, 0x01}));
  pty.send({0x5A});
  EXPECT_EQ(test::result_of(read), Bytes{0x5A});

  // Both halves gone: the port closes.
  halves = fail("dropped");
  reader.reset();
  writer.reset();
  EXPECT_TRUE(eventually([&] { return pty.port_closed(); }));
}

// A port whose first write lasts until the test lets it end, and that lets the test act as a write
// looks at whether the port is open (its turn come, nothing begun) and as it reaches the port.
class HeldWritePort final : public SerialPort {
 public:
  struct State {
    std::shared_ptr<utils::OneShotEvent> first_write_ends = utils::OneShotEvent::create();
    std::vector<Bytes> frames;  // every write that reached the port, whole
    std::function<void()> on_open_look;
    std::function<void()> on_write;
    bool closed = false;
  };

  HeldWritePort(asio::any_io_executor ex, std::shared_ptr<State> state)
      : ex_(std::move(ex)), state_(std::move(state)) {}

  asio::any_io_executor get_executor() override { return ex_; }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return 115200; }
  std::chrono::milliseconds read_timeout() const override { return {}; }
  bool is_open() const override {
    if (state_->on_open_look) state_->on_open_look();
    return !state_->closed;
  }
  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer) override {
    co_return IoResult{asio::error::operation_aborted, 0};
  }
  asio::awaitable<IoResult> async_write(asio::const_buffer data) override {
    if (state_->on_write) state_->on_write();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    state_->frames.emplace_back(bytes, bytes + data.size());
    if (state_->frames.size() == 1) co_await state_->first_write_ends->wait();
    co_return IoResult{{}, data.size()};
  }
  std::error_code discard_input() override { return {}; }
  std::error_code close() override {
    state_->closed = true;
    return {};
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  std::string name_ = "held";
};

// A write queued behind a long one is given up while it waits, once its turn has come and before
// it begins, or as it reaches the port: given up, it writes nothing; begun, it goes out whole and
// succeeds. Never both. The test's thread runs every step, so the give-up lands exactly there.
TEST(SerialWriteGiveUp, IsEitherBeforeTheWriteOrNoGiveUp) {
  // A case's failed assertion ends that case alone.
  auto run_case = [](const test::GiveUpCase& c) {
    using test::GiveUpAt;
    asio::io_context io;
    auto state = std::make_shared<HeldWritePort::State>();
    PortHalves halves = split_port(std::make_unique<HeldWritePort>(io.get_executor(), state));
    auto slot = std::make_shared<WriterSlot>();
    slot->value.emplace(std::move(halves.writer));
    auto claim = std::make_shared<utils::TurnClaim>();
    std::optional<bool> given_up;
    state->on_open_look = test::give_up_at(c, GiveUpAt::TurnCome, state->frames, *claim, given_up);
    state->on_write = test::give_up_at(c, GiveUpAt::Write, state->frames, *claim, given_up);

    std::optional<Result<void>> first;
    asio::co_spawn(io, write_data_async(slot, {1, 2, 3, 4}), [&](std::exception_ptr e, Result<void> r) {
      if (!e) first = r;
    });
    std::optional<Result<void>> second;
    std::exception_ptr second_threw;
    bool second_ended = false;
    asio::co_spawn(utils::claiming(io.get_executor(), claim), write_data_async(slot, {5, 6}),
                   [&](std::exception_ptr e, Result<void> r) {
                     second_ended = true;
                     second_threw = e;
                     if (!e) second = r;
                   });
    ASSERT_TRUE(test::run_until(io, [&] { return state->frames.size() == 1; }));
    if (c.at == GiveUpAt::InLine) given_up = claim->give_up();
    state->first_write_ends->set();
    ASSERT_TRUE(test::run_until(io, [&] { return first.has_value() && second_ended; }));
    EXPECT_TRUE(first->has_value());

    ASSERT_TRUE(given_up.has_value()) << "the give-up never came";
    test::expect_either(c, *given_up, state->frames.size() == 2, second_threw);
    if (*given_up) {
      EXPECT_EQ(state->frames, std::vector<Bytes>{Bytes({1, 2, 3, 4})}) << "nothing of the given-up write";
    } else {
      EXPECT_EQ(state->frames, (std::vector<Bytes>{Bytes({1, 2, 3, 4}), Bytes({5, 6})}));
      ASSERT_TRUE(second.has_value());
      EXPECT_TRUE(second->has_value());
    }
  };
  for (const auto& c : test::kGiveUpMoments) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

TEST(SerialStreamOpen, MissingPortFailsWithTheFacilityText) {
  auto handle = SerialStreamHandle::make("/dev/vexa-no-such-port", 115200);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  auto r = run(start_data_stream_serial_async(parser, handle.port_name, handle.writer, handle.baudrate, nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "Failed to open serial port: could not open /dev/vexa-no-such-port: No such file or directory");
  EXPECT_FALSE(handle.writer->value.has_value());
}

}  // namespace
}  // namespace vexa::serial
