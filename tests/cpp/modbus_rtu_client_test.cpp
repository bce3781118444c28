#include "modbus/rtu_client.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "run_coroutine.hpp"
#include "scripted_port.hpp"

namespace {

using vexa::modbus::ClientErrorKind;
using vexa::modbus::ExceptionCode;
using vexa::modbus::Request;
using vexa::test::Behavior;
using vexa::test::is_aborted;
using vexa::test::ScriptedPort;
using Bytes = std::vector<std::uint8_t>;

TEST(RtuFrame, RequestsMatchReferenceFrames) {
  // Frames as an independent master implementation encodes them.
  struct Case {
    std::uint8_t slave;
    Request request;
    Bytes frame;
  };
  const Case cases[] = {
      {1, Request::read_holding(0, 1), {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
      {7, Request::read_input(2000, 24), {0x07, 0x04, 0x07, 0xD0, 0x00, 0x18, 0xF0, 0xEB}},
      {1, Request::write_single(1009, 1), {0x01, 0x06, 0x03, 0xF1, 0x00, 0x01, 0x19, 0xBD}},
      {1,
       Request::write_multiple(1052, {2, 500, 1000}),
       {0x01, 0x10, 0x04, 0x1C, 0x00, 0x03, 0x06, 0x00, 0x02, 0x01, 0xF4, 0x03, 0xE8, 0x0B, 0x6A}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexa::modbus::encode_request(c.slave, c.request), c.frame);
    EXPECT_EQ(vexa::modbus::request_size(c.request), c.frame.size());
  }
}

TEST(RtuFrame, ExceptionNames) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, "IllegalFunction"},      {2, "IllegalDataAddress"}, {3, "IllegalDataValue"},  {4, "ServerDeviceFailure"},
      {5, "Acknowledge"},          {6, "ServerDeviceBusy"},   {8, "MemoryParityError"}, {10, "GatewayPathUnavailable"},
      {11, "GatewayTargetDevice"}, {0, "Custom(0)"},          {7, "Custom(7)"},         {9, "Custom(9)"},
      {12, "Custom(12)"},          {255, "Custom(255)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(vexa::modbus::exception_name(code), name);
}

TEST(RtuFrame, DecodeReplyChecks) {
  const Request read = Request::read_input(10, 2);
  const Request write = Request::write_single(1009, 1);
  struct Case {
    const char* what;
    const Request* request;
    Bytes frame;
    std::optional<ClientErrorKind> error;
  };
  const Case cases[] = {
      {"good read", &read, ScriptedPort::with_crc({1, 4, 4, 0x41, 0x42, 0x43, 0}), std::nullopt},
      {"bad crc", &read, {1, 4, 4, 0x41, 0x42, 0x43, 0, 0x7E, 0x9D}, ClientErrorKind::Crc},
      {"other slave", &read, ScriptedPort::with_crc({2, 4, 4, 0x41, 0x42, 0x43, 0}), ClientErrorKind::SlaveMismatch},
      {"other function", &read, ScriptedPort::with_crc({1, 3, 4, 0x41, 0x42, 0x43, 0}),
       ClientErrorKind::FunctionMismatch},
      {"one register short", &read, ScriptedPort::with_crc({1, 4, 2, 0x41, 0x42}), ClientErrorKind::ByteCountMismatch},
      {"exception", &read, ScriptedPort::with_crc({1, 0x84, 2}), std::nullopt},
      {"good echo", &write, ScriptedPort::with_crc({1, 6, 0x03, 0xF1, 0, 1}), std::nullopt},
      {"wrong echo", &write, ScriptedPort::with_crc({1, 6, 0x03, 0xF1, 0, 2}), ClientErrorKind::EchoMismatch},
      {"truncated", &read, {1, 4}, ClientErrorKind::ShortReply},
  };
  for (const auto& c : cases) {
    auto decoded = vexa::modbus::decode_reply(1, *c.request, c.frame);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << c.what;
      EXPECT_EQ(decoded.error().kind, *c.error) << c.what;
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().debug();
    }
  }
  auto registers = vexa::modbus::decode_reply(1, read, cases[0].frame);
  EXPECT_EQ(**registers, (std::vector<std::uint16_t>{0x4142, 0x4300}));
  auto exception = vexa::modbus::decode_reply(1, read, cases[5].frame);
  EXPECT_EQ(exception->error(), ExceptionCode{2});
}

TEST(RtuFrame, ClientErrorDebugForm) {
  vexa::modbus::ClientError error{ClientErrorKind::Io, "say \"no\""};
  EXPECT_EQ(error.debug(), "Io(\"say \\\"no\\\"\")");
}

class RtuClientTest : public ::testing::Test {
 protected:
  RtuClientTest() : state(std::make_shared<ScriptedPort::State>()) {
    state->input = {{10, 0x4142}, {11, 0x4300}};
    state->holding = {{1009, 0}};
    client = std::make_unique<vexa::modbus::RtuClient>(std::make_unique<ScriptedPort>(io.get_executor(), state), 1);
  }

  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> state;
  std::unique_ptr<vexa::modbus::RtuClient> client;
};

TEST_F(RtuClientTest, ReadsAndWrites) {
  auto read = vexa::test::run(io, client->read_input_registers(10, 2));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (std::vector<std::uint16_t>{0x4142, 0x4300}));

  auto written = vexa::test::run(io, client->write_multiple_registers(1009, {7}));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(state->holding[1009], 7);

  auto refused = vexa::test::run(io, client->read_holding_registers(5000, 1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error(), ExceptionCode{2});
}

TEST_F(RtuClientTest, FailuresOfOneRequest) {
  struct Case {
    const char* what;
    Behavior behavior;
    ClientErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"silent", Behavior::silent(), ClientErrorKind::Timeout, "no reply within 100 ms"},
      {"short", Behavior::short_reply(4), ClientErrorKind::ShortReply, "reply stopped after 4 of 9 bytes"},
      {"other slave", Behavior::other_slave(9), ClientErrorKind::SlaveMismatch, "reply from slave 9, expected slave 1"},
      {"write fails", Behavior::write_error(), ClientErrorKind::Io, "Broken pipe"},
  };
  for (const auto& c : cases) {
    state->script = {c.behavior};
    auto outcome = vexa::test::run(io, client->read_input_registers(10, 2));
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
    EXPECT_EQ(outcome.error().message, c.message) << c.what;
  }
}

TEST_F(RtuClientTest, InputBeforeTheRequestIsDiscarded) {
  // A reply that is well formed for this very request, left over from an abandoned one.
  state->inject(ScriptedPort::with_crc({1, 4, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
  auto read = vexa::test::run(io, client->read_input_registers(10, 2));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (std::vector<std::uint16_t>{0x4142, 0x4300}));
}

TEST_F(RtuClientTest, BroadcastWriteIsNotAwaitedAndBroadcastReadIsNotSent) {
  client->set_slave(0);
  state->holding[1000] = 1;
  auto written = vexa::test::run(io, client->write_single_register(1000, 5));
  ASSERT_TRUE(written && *written);
  ASSERT_EQ(state->frames.size(), 1U);
  EXPECT_EQ(state->frames[0][0], 0);

  auto read = vexa::test::run(io, client->read_holding_registers(1000, 1));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ClientErrorKind::InvalidRequest);
  EXPECT_EQ(state->frames.size(), 1U);
}

TEST_F(RtuClientTest, DisconnectedClientRefusesRequests) {
  ASSERT_TRUE(client->disconnect().has_value());
  EXPECT_TRUE(state->closed);
  auto read = vexa::test::run(io, client->read_input_registers(10, 2));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ClientErrorKind::Disconnected);
}

TEST_F(RtuClientTest, WireTimeCountsElevenBitsPerCharacter) {
  // 115200 bit/s: 100 characters take 1100 bits, 9548611 ns.
  EXPECT_EQ(client->wire_time(100), std::chrono::nanoseconds(9'548'611));
}

// Starts `task`, cancels it once `ready` holds (checked every millisecond), runs everything to
// the end and returns how the task ended.
template <class T, class Ready>
std::exception_ptr cancel_when(asio::io_context& io, asio::awaitable<T> task, Ready ready) {
  asio::cancellation_signal signal;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                   ended = e;
                   done = true;
                 }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        while (!done && !ready()) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
        if (!done) signal.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  return ended;
}

TEST_F(RtuClientTest, CancelledMidFrameStillWritesTheWholeFrame) {
  state->write_pause = std::chrono::milliseconds(200);
  auto ended = cancel_when(io, client->read_input_registers(10, 2), [&] { return state->bytes_written > 0; });
  EXPECT_TRUE(is_aborted(ended));
  ASSERT_EQ(state->frames.size(), 1U);
  EXPECT_EQ(state->bytes_written, 8U);
  EXPECT_EQ(state->frames[0], vexa::modbus::encode_request(1, Request::read_input(10, 2)));

  // The reply to the abandoned request is still in the port: the next request must not take it.
  state->write_pause = std::chrono::milliseconds(0);
  auto read = vexa::test::run(io, client->read_holding_registers(1009, 1));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, std::vector<std::uint16_t>{0});
}

TEST_F(RtuClientTest, CancelledWhileAwaitingTheReply) {
  state->script = {Behavior::silent()};
  auto ended = cancel_when(io, client->read_input_registers(10, 2), [&] { return !state->frames.empty(); });
  EXPECT_TRUE(is_aborted(ended));
  auto read = vexa::test::run(io, client->read_input_registers(10, 2));
  ASSERT_TRUE(read && *read);
}

// Two blocks of the same shape (two input registers) that hold different values, so a reply taken
// by the wrong request shows. The slave serves one request at a time: a late reply holds back the
// reply to the next request, as on a real bus.
class UnsettledBusTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using Registers = std::vector<std::uint16_t>;
  static constexpr std::uint16_t kA = 10, kB = 20;
  const Registers a_registers{0x0A01, 0x0A02}, b_registers{0x1401, 0x1402};

  UnsettledBusTest() { reset(); }

  // A fresh slave and a fresh, settled client; a slower line has a longer guard time.
  void reset(std::uint32_t baudrate = 115200) {
    state = std::make_shared<ScriptedPort::State>();
    state->input = {{10, 0x0A01}, {11, 0x0A02}, {20, 0x1401}, {21, 0x1402}};
    state->one_at_a_time = true;
    client = std::make_unique<vexa::modbus::RtuClient>(
        std::make_unique<ScriptedPort>(io.get_executor(), state, baudrate), 1);
    guard = std::chrono::duration_cast<Clock::duration>(client->guard_time());
  }

  asio::awaitable<vexa::modbus::ClientResult<Registers>> read(std::uint16_t address, std::chrono::milliseconds limit) {
    co_return co_await client->request(Request::read_input(address, 2), Clock::now() + limit);
  }

  // A read that settles the bus first and then has 50 ms for its reply, as an attempt does.
  asio::awaitable<vexa::modbus::ClientResult<Registers>> settled_read(std::uint16_t address) {
    auto settled = co_await client->settle();
    if (!settled) co_return std::unexpected(settled.error());
    co_return co_await read(address, std::chrono::milliseconds(50));
  }

  // The read after a late reply of `late_bytes` that its settling heard while its reader was held
  // until `held_until`: its own registers, written a guard time after the hold at the earliest.
  void expect_heard_the_late_reply(const vexa::modbus::ClientResult<Registers>& next, std::size_t late_bytes,
                                   const std::optional<Clock::time_point>& held_until) const {
    ASSERT_TRUE(held_until.has_value());
    ASSERT_TRUE(next.has_value()) << next.error().debug();
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(**next, b_registers);
    EXPECT_EQ(state->bytes_read, late_bytes + 9);
    EXPECT_GE(state->written_at.at(1) - *held_until, guard);
  }

  // Time from the end of the first frame written to the end of the n-th.
  Clock::duration since_first_frame(std::size_t n) const { return state->written_at.at(n) - state->written_at.at(0); }

  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> state;
  std::unique_ptr<vexa::modbus::RtuClient> client;
  Clock::duration guard{};
};

TEST_F(UnsettledBusTest, GuardIsTheReadTimeOutAndTheLongestFrame) {
  // 100 ms, and 256 characters of 11 bits at 115200 bit/s.
  EXPECT_EQ(client->guard_time(), std::chrono::milliseconds(100) + std::chrono::nanoseconds(24'444'444));
}

// An attempt's clock for its reply starts once the frame is out: a port slow to take the frame (or
// a process stopped before it wrote it) does not eat the reply's time. The slave answers 20 ms after the frame,
// which took 80 ms to write, inside a 50 ms limit.
TEST_F(UnsettledBusTest, TimeTakenToWriteTheFrameIsNotChargedToTheReply) {
  state->script = {Behavior::late(std::chrono::milliseconds(20))};
  state->write_pause = std::chrono::milliseconds(80);
  auto got = vexa::test::run(io, client->request_within(Request::read_input(kA, 2), std::chrono::milliseconds(50)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, a_registers);
  EXPECT_TRUE(client->settled());
}

TEST_F(UnsettledBusTest, OnlyItsOwnValidReplyLeavesTheBusSettled) {
  struct Case {
    const char* what;
    Behavior behavior;
    bool settled;
  };
  const Case cases[] = {
      {"answered", Behavior::normal(), true},
      {"exception reply", Behavior::exception(2), true},
      {"silent", Behavior::silent(), false},
      {"bad check value", Behavior::bad_crc(), false},
      {"another slave", Behavior::other_slave(9), false},
      {"stops short", Behavior::short_reply(4), false},
      {"port fails", Behavior::write_error(), false},
  };
  for (const auto& c : cases) {
    reset();
    state->script = {c.behavior};
    vexa::test::run(io, client->read_input_registers(kA, 2));
    EXPECT_EQ(client->settled(), c.settled) << c.what;
  }
  reset();
  client->set_slave(0);
  state->script = {Behavior::silent()};
  ASSERT_TRUE(vexa::test::run(io, client->write_single_register(10, 1)).has_value());
  EXPECT_TRUE(client->settled()) << "nobody answers a broadcast";
}

// A reply later than its attempt's limit arrives while the next request waits for the line to
// fall silent; that request goes out a guard time after the late reply, and gets its own.
TEST_F(UnsettledBusTest, LateReplyNeverPassesForTheNextRequest) {
  for (const int late : {60, 80, 120}) {
    reset();
    state->script = {Behavior::too_late(std::chrono::milliseconds(late))};
    auto abandoned = vexa::test::run(io, read(kA, std::chrono::milliseconds(50)));
    ASSERT_FALSE(abandoned.has_value()) << late;
    EXPECT_EQ(abandoned.error().kind, ClientErrorKind::Timeout) << late;
    auto next = vexa::test::run(io, settled_read(kB));
    ASSERT_TRUE(next.has_value()) << late << ": " << next.error().debug();
    ASSERT_TRUE(next->has_value()) << late;
    EXPECT_EQ(**next, b_registers) << late;
    EXPECT_GE(since_first_frame(1), std::chrono::milliseconds(late) + guard) << late;
  }
}

// The first bytes a settling hears after a request tell how late the slave answered it, counted
// from its write: heard by a wait, when they came; found waiting once the caller comes back after
// a pause, when the line was last looked at (the attempt's end), since the pause tells nothing of
// the slave. Taken once: the next look finds nothing.
TEST_F(UnsettledBusTest, ASettlingTellsHowLateTheAnswerCame) {
  constexpr std::chrono::milliseconds late{150};
  constexpr std::chrono::milliseconds limit{50};
  for (const bool paused : {false, true}) {
    reset();
    state->script = {Behavior::too_late(late)};
    const auto began = Clock::now();
    auto abandoned = vexa::test::run(io, read(kA, limit));
    const auto ended = Clock::now();
    ASSERT_FALSE(abandoned.has_value()) << paused;
    // The caller comes back once the answer is on the line.
    if (paused) {
      ASSERT_TRUE(vexa::test::eventually([&] { return state->arrived(); }));
    }
    ASSERT_TRUE(vexa::test::run(io, client->settle()).has_value()) << paused;
    const auto heard = client->take_shown_lateness();
    if (paused) {
      // The attempt ends no sooner than its read's deadline, and the client stamps its write no
      // later than the frame is out; the limit counts from before the frame was even framed.
      ASSERT_FALSE(state->deadlines.empty());
      EXPECT_GE(heard, state->deadlines.front() - state->written_at.at(0));
      EXPECT_LE(heard, ended - began);
    } else {
      EXPECT_GE(heard, late);
    }
    EXPECT_EQ(client->take_shown_lateness(), std::chrono::nanoseconds::zero()) << paused;
  }
}

// Replies carry no id: one answer heard after two requests of a call went unanswered may be the
// first's, so it is counted from the first. Heard once the next call has begun, it is an answer
// still due to an earlier call, and that call's settling waits out the lateness it shows and a
// guard time before anything is written. A request unanswered for ten guard times is taken as
// lost, by the slave's clock, which runs on while this process is stopped: a stop between the two
// writes may put the first out of the answer's reach, and then the earliest request it may answer
// is the latest; a stop in the second read may put both out of it, and then the answer is due to
// no request and holds nothing back. Such a round tells nothing of which one the answer is counted
// from, nor of the wait, and is played again.
TEST_F(UnsettledBusTest, AnAnswerIsAsLateAsTheEarliestRequestItMayAnswer) {
  constexpr int kRounds = 5;
  const auto reach = 10 * guard;
  for (int round = 1;; ++round) {
    reset();
    state->script = {Behavior::silent(), Behavior::silent()};
    client->call_begins();
    const auto first_before = Clock::now();
    ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
    ASSERT_TRUE(vexa::test::run(io, client->settle()).has_value());
    ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
    // The answer found waiting is counted from the moment the line was last heard silent, the end
    // of the second read: by now.
    const auto second_over = Clock::now();
    client->call_begins();
    state->inject(ScriptedPort::with_crc({1, 4, 4, 0x0A, 0x01, 0x0A, 0x02}));
    const auto began = Clock::now();
    ASSERT_TRUE(vexa::test::run(io, client->settle()).has_value());
    const auto settled = Clock::now();
    const auto shown = client->take_shown_lateness();
    if (second_over - first_before < reach) {
      EXPECT_GE(settled - began, shown + guard) << "round " << round;
      EXPECT_GE(shown, state->written_at.at(1) - state->written_at.at(0)) << "round " << round;
      return;
    }
    if (round == kRounds) {
      GTEST_SKIP() << "in each of " << kRounds << " rounds the process was held up so long between the writes that "
                   << "the first request was out of the answer's reach";
    }
  }
}

// Cancelled while its reply is on the way, a read is followed at once by a read of the same shape:
// the second is written only once the line has been silent for the guard time after the first
// reply, and returns its own registers.
TEST_F(UnsettledBusTest, CancelledWhileTheReplyIsInFlight) {
  struct Case {
    const char* what;
    Behavior behavior;
    std::chrono::milliseconds write_pause;
    std::function<bool(const ScriptedPort::State&)> ready;
    std::chrono::milliseconds reply_ends;  // after the abandoned frame's end
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"in the middle of its frame", Behavior::normal(), milliseconds(20),
       [](const ScriptedPort::State& s) { return s.bytes_written > 0; }, milliseconds(0)},
      {"before the reply begins", Behavior::late(milliseconds(30)), milliseconds(0),
       [](const ScriptedPort::State& s) { return !s.frames.empty(); }, milliseconds(30)},
      {"half way through the reply", Behavior::split(4, milliseconds(30)), milliseconds(0),
       [](const ScriptedPort::State& s) { return s.bytes_read >= 4; }, milliseconds(30)},
  };
  for (const auto& c : cases) {
    reset();
    state->script = {c.behavior};
    state->write_pause = c.write_pause;
    const auto& s = *state;
    auto ended = cancel_when(io, client->read_input_registers(kA, 2), [&] { return c.ready(s); });
    // A machine that stalls past the reply lets the first read finish; then it had its own reply.
    if (!is_aborted(ended)) {
      EXPECT_TRUE(client->settled()) << c.what;
      continue;
    }
    EXPECT_FALSE(client->settled()) << c.what;
    state->write_pause = milliseconds(0);
    auto next = vexa::test::run(io, client->read_input_registers(kB, 2));
    ASSERT_TRUE(next.has_value()) << c.what << ": " << next.error().debug();
    ASSERT_TRUE(next->has_value()) << c.what;
    EXPECT_EQ(**next, b_registers) << c.what;
    EXPECT_GE(since_first_frame(1), c.reply_ends + guard) << c.what;
  }
}

// Settling can be cancelled; the next settling counts the silence from the last byte the cancelled
// one heard, not from the end of the abandoned request.
TEST_F(UnsettledBusTest, CancelledWhileSettling) {
  state->script = {Behavior::too_late(std::chrono::milliseconds(60))};
  ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(30))).has_value());
  ASSERT_FALSE(client->settled());
  auto ended = cancel_when(io, client->settle(), [&] { return state->bytes_read > 0; });
  if (!is_aborted(ended)) GTEST_SKIP() << "the machine stalled for a whole guard time";
  EXPECT_FALSE(client->settled());
  EXPECT_EQ(state->frames.size(), 1U);
  auto next = vexa::test::run(io, settled_read(kB));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, b_registers);
  EXPECT_GE(since_first_frame(1), std::chrono::milliseconds(60) + guard);
}

TEST_F(UnsettledBusTest, LineSilentForTheGuardTimeSettlesWithoutWaiting) {
  state->script = {Behavior::silent()};
  ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
  // Waiting for time itself to pass: the line must have been silent for a guard time.
  std::this_thread::sleep_for(guard);
  const std::size_t reads = state->reads;
  ASSERT_TRUE(vexa::test::run(io, client->settle()).has_value());
  EXPECT_TRUE(client->settled());
  EXPECT_EQ(state->reads, reads);

  // Input that came meanwhile, at a moment nobody knows, restarts the count.
  reset();
  state->script = {Behavior::silent()};
  ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
  state->inject({0x55});
  std::this_thread::sleep_for(guard);
  const auto start = Clock::now();
  ASSERT_TRUE(vexa::test::run(io, client->settle()).has_value());
  EXPECT_GE(Clock::now() - start, guard);
}

// After a request that was never answered, the settling's reader is held up between a look that
// found nothing and its check of the clock, until the clock says the line has been silent for the
// guard time; what came meanwhile, the reader learns only by looking again.
class HeldSettlingTest : public UnsettledBusTest {
 protected:
  using Pending = ScriptedPort::State::Pending;

  void SetUp() override {
    // The settling gives up three guard times after it began and the hold takes one: a slow line
    // leaves a stalled machine hundreds of milliseconds more.
    reset(9600);
    state->script = {Behavior::silent()};
    ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
  }

  // The next request, whose settling's reader is held after its first empty look for a guard
  // time (past the guard time since the abandoned request ended, and past that read's own
  // time-out) while `meanwhile` runs; the held read then ends without looking again. Sets
  // `held_until`.
  vexa::modbus::ClientResult<Registers> settled_read_held(std::function<void()> meanwhile) {
    state->after_empty_look = [this, meanwhile = std::move(meanwhile)] {
      if (held_until) return;
      std::this_thread::sleep_for(guard);
      held_until = Clock::now();
      meanwhile();
      state->skip_look_at_time_out = true;
    };
    return vexa::test::run(io, settled_read(kB));
  }

  std::optional<Clock::time_point> held_until;
};

// Meanwhile the head of the late reply to the abandoned read has come, and its rest follows the
// reader's next look at the line. The settling hears the head, waits for a silence after the
// rest, and the next read gets its own registers, not the rest of the late reply.
TEST_F(HeldSettlingTest, ReplyThatCameWhileTheReaderWasHeldIsHeard) {
  const Bytes late = ScriptedPort::with_crc({1, 4, 4, 0x0A, 0x01, 0x0A, 0x02});
  auto next = settled_read_held([&] {
    state->rx.push_back(Pending{Clock::now(), Bytes(late.begin(), late.begin() + 4)});
    state->rx.push_back(Pending{Clock::now(), Bytes(late.begin() + 4, late.end()), 0, state->looks + 1});
  });
  expect_heard_the_late_reply(next, late.size(), held_until);
}

// Meanwhile the port fails: the failure ends the settling, and nothing is sent.
TEST_F(HeldSettlingTest, PortThatFailedWhileTheReaderWasHeldFailsTheSettling) {
  auto next = settled_read_held([&] {
    state->rx.push_back(Pending{Clock::now(), {}, 0, 0, std::error_code(EIO, std::system_category())});
  });
  ASSERT_TRUE(held_until.has_value());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), (vexa::modbus::ClientError{ClientErrorKind::Io, "Input/output error"}));
  EXPECT_FALSE(client->settled());
  EXPECT_EQ(state->frames.size(), 1U);
}

// The reader held once, at its first look that finds nothing once `when` holds, for `hold`: the
// process stalled there, as a stopped or starved one is. `meanwhile` runs half way through. Sets
// `held_from` and `held_until`; the hold counts as time the process was held up.
class StalledSettlingTest : public UnsettledBusTest {
 protected:
  void hold_first_empty_look(
      Clock::duration hold, std::function<void()> meanwhile = [] {}, std::function<bool()> when = [] { return true; }) {
    state->after_empty_look = [this, hold, meanwhile = std::move(meanwhile), when = std::move(when)] {
      if (held_until || !when()) return;
      held_from = Clock::now();
      std::this_thread::sleep_for(hold / 2);
      meanwhile();
      std::this_thread::sleep_for(hold / 2);
      held_until = Clock::now();
      state->held_up += *held_until - *held_from;
      held_up_at_hold = state->held_up;
      reads_at_hold = state->reads;
    };
  }

  // How long the port was listened to from `from` to the end of its last read, the time the
  // process was held up since `held_up_then` taken off.
  Clock::duration listened_since(Clock::time_point from, Clock::duration held_up_then) const {
    return state->last_read_end - from - (state->held_up - held_up_then);
  }

  // The longest a settling listens, whatever its line does, before a test takes it for hung.
  Clock::duration hung_after() const { return 3 * guard + vexa::test::kQuickStepWithin; }

  std::optional<Clock::time_point> held_from;
  std::optional<Clock::time_point> held_until;
  Clock::duration held_up_at_hold{};
  std::size_t reads_at_hold = 0;
};

// A line that keeps talking fails the settling once it has listened three guard times, a reader
// stalled on the way or not, and nothing is sent; a caller's deadline ends it at that deadline,
// which a stall does not move. The time the stall held the process is no listening: after it, the
// settling listens three guard times less what it heard before, and little more. So too for a
// stall shorter than the settling's wait but longer than the port's own read time-out, which ends
// each read of that wait sooner.
TEST_F(StalledSettlingTest, LineThatNeverFallsSilentFailsTheSettling) {
  struct Case {
    const char* what;
    std::uint32_t baudrate;  // a slow line's guard time leaves the bound from above a wide margin
    bool stalled;
    int deadline_guards;    // the request's deadline in guard times; 0 for none
    int stall_tenths = 40;  // the stall, in tenths of a guard time
  };
  const Case cases[] = {
      {"babbling", 9600, false, 0},
      {"babbling, the reader stalled", 115200, true, 0},
      {"babbling, the reader stalled past the request's deadline", 115200, true, 2},
      // A guard time of 0.39 s: the stall (0.23 s) is over twice the port's read time-out.
      {"babbling, the reader stalled inside a wait", 9600, true, 0, 6},
  };
  const vexa::modbus::ClientError unsettled{ClientErrorKind::Unsettled,
                                            "the line did not fall silent before the request was due"};
  for (const auto& c : cases) {
    reset(c.baudrate);
    held_from.reset();
    held_until.reset();
    state->script = {Behavior::silent()};
    ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value()) << c.what;
    state->babble_every = std::chrono::milliseconds(10);
    if (c.stalled) hold_first_empty_look(guard * c.stall_tenths / 10);
    const auto start = Clock::now();
    const auto held_up_at_start = state->held_up;
    const auto waits_before = static_cast<std::ptrdiff_t>(state->deadlines.size());
    const auto deadline = c.deadline_guards > 0 ? start + c.deadline_guards * guard : Clock::time_point::max();
    auto ended =
        vexa::test::run_listening(io, *state, client->request(Request::read_input(kB, 2), deadline), hung_after());
    ASSERT_TRUE(ended.has_value()) << c.what << ": still settling after listening " << hung_after().count() << " ns";
    ASSERT_FALSE(ended->has_value()) << c.what;
    EXPECT_EQ(ended->error(), unsettled) << c.what;
    const auto end = Clock::now();
    EXPECT_FALSE(client->settled()) << c.what;
    EXPECT_EQ(state->frames.size(), 1U) << c.what;
    ASSERT_EQ(held_until.has_value(), c.stalled) << c.what;
    if (c.deadline_guards > 0) {
      // The deadline passed during the hold: woken, the settling ends without another wait, and
      // none of its waits was asked to last past the deadline.
      EXPECT_GE(end, deadline) << c.what;
      EXPECT_EQ(state->reads, reads_at_hold) << c.what;
      ASSERT_LT(waits_before, static_cast<std::ptrdiff_t>(state->deadlines.size())) << c.what;
      EXPECT_LE(*std::max_element(state->deadlines.begin() + waits_before, state->deadlines.end()), deadline) << c.what;
    } else {
      const auto from = c.stalled ? *held_until : start;
      const auto heard_before = c.stalled ? *held_from - start : Clock::duration::zero();
      EXPECT_GE(end - from, 3 * guard - heard_before) << c.what;
      EXPECT_LE(listened_since(from, c.stalled ? held_up_at_hold : held_up_at_start), 3 * guard + guard / 2) << c.what;
    }

    // A deadline of the caller's own ends the settling of its request sooner, and nothing is sent.
    auto limited = vexa::test::run(io, read(kB, std::chrono::milliseconds(20)));
    ASSERT_FALSE(limited.has_value()) << c.what;
    EXPECT_EQ(limited.error().kind, ClientErrorKind::Unsettled) << c.what;
    EXPECT_EQ(state->frames.size(), 1U) << c.what;
  }
}

// Bytes come 0.4, 0.8 and 1.2 guard times into the settling; the process stops for a second at
// its reader's next look that finds nothing, early in a wait, one more byte comes during the stop,
// and the line is silent after it. No part of the stop is charged, however early in its wait it
// came: the settling hears the last byte and settles a guard time after it.
TEST_F(StalledSettlingTest, StopEarlyInAWaitIsNotChargedToTheSettling) {
  using Pending = ScriptedPort::State::Pending;
  state->script = {Behavior::silent()};
  ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
  const auto start = Clock::now();
  for (const int tenths : {4, 8, 12}) state->rx.push_back(Pending{start + guard * tenths / 10, {0x55}});
  std::size_t read_by_the_stop = 0;
  // Once those three have come (heard, or dropped by a process stopped before it looked).
  hold_first_empty_look(
      std::chrono::seconds(1),
      [&] {
        read_by_the_stop = state->bytes_read;
        state->inject({0x55});
      },
      [&] { return state->rx.empty(); });
  auto settled = vexa::test::run_listening(io, *state, client->settle(), hung_after());
  ASSERT_TRUE(held_until.has_value());
  ASSERT_TRUE(settled.has_value()) << "still settling after listening " << hung_after().count() << " ns";
  ASSERT_TRUE(settled->has_value()) << settled->error().debug();
  EXPECT_TRUE(client->settled());
  EXPECT_EQ(state->bytes_read, read_by_the_stop + 1);
  EXPECT_GE(Clock::now() - *held_until, guard);
  EXPECT_EQ(state->frames.size(), 1U);
}

// The process stops while an attempt waits for its reply, past the attempt's limit (and past the
// port's own read time-out of a request without a limit). A slave is not stopped with the process:
// a reply that came during the stop came in time, and is found there when the process wakes, at
// the look the read takes as its time runs out. It is taken, and nothing is asked again. A slave
// that stays silent fails the attempt at once on waking: its whole limit has passed by the slave's
// clock as by the client's.
TEST_F(StalledSettlingTest, ReplyThatCameWhileAnAttemptWasStoppedIsTaken) {
  using Pending = ScriptedPort::State::Pending;
  const Clock::duration limit = std::chrono::milliseconds(50);
  const Bytes reply = ScriptedPort::with_crc({1, 4, 4, 0x14, 0x01, 0x14, 0x02});
  struct Case {
    const char* what;
    bool limited;
    bool answers;
  };
  for (const Case c : {Case{"an attempt", true, true}, Case{"a request without a limit", false, true},
                       Case{"an attempt, the slave silent", true, false}}) {
    reset();
    held_from.reset();
    held_until.reset();
    state->script = {Behavior::silent()};
    // Longer than the limit and the port's read time-out both.
    const Clock::duration hold = 3 * std::chrono::duration_cast<Clock::duration>(client->read_timeout());
    hold_first_empty_look(hold, [&] {
      if (c.answers) state->rx.push_back(Pending{Clock::now(), reply});
    });
    const Request request = Request::read_input(kB, 2);
    auto got = c.limited ? vexa::test::run(io, client->request_within(request, limit))
                         : vexa::test::run(io, client->request(request));
    ASSERT_TRUE(held_until.has_value()) << c.what;
    EXPECT_EQ(state->frames.size(), 1U) << c.what;
    if (c.answers) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().debug();
      ASSERT_TRUE(got->has_value()) << c.what;
      EXPECT_EQ(**got, b_registers) << c.what;
      EXPECT_TRUE(client->settled()) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind, ClientErrorKind::Timeout) << c.what;
      EXPECT_FALSE(client->settled()) << c.what;
    }
  }
}

// The process stalls inside the settling past the point where it would give up, and meanwhile the
// late reply to the abandoned read comes. Woken, the settling hears the reply: the time it slept
// through was no listening, so it waits for a silence after the reply and the next read goes out
// and gets its own registers.
TEST_F(StalledSettlingTest, StallIsNotChargedToTheSettling) {
  state->script = {Behavior::silent()};
  ASSERT_FALSE(vexa::test::run(io, read(kA, std::chrono::milliseconds(20))).has_value());
  // A stray byte waiting when the settling starts: it listens, whenever it starts.
  state->inject({0x55});
  const Bytes late = ScriptedPort::with_crc({1, 4, 4, 0x0A, 0x01, 0x0A, 0x02});
  hold_first_empty_look(4 * guard, [&] { state->inject(late); });
  auto next = vexa::test::run(io, settled_read(kB));
  expect_heard_the_late_reply(next, late.size(), held_until);
}

}  // namespace
