#include "modbus/modbus_ctx.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "log_capture.hpp"
#include "pty_pair.hpp"
#include "run_coroutine.hpp"
#include "scripted_port.hpp"

namespace {

using vexa::log::Level;
using vexa::log_target::kModbusCtx;
using vexa::test::Behavior;
using vexa::test::ScriptedPort;
using Registers = std::vector<std::uint16_t>;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { vexa::test::log_capture(); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

class ModbusCtxTest : public ::testing::Test {
 protected:
  ModbusCtxTest() : state(std::make_shared<ScriptedPort::State>()) {
    state->input = {{2000, 0}, {3010, 0x4142}, {3011, 0x4300}, {3012, 0}};
    for (std::uint16_t a = 2001; a < 2024; ++a) state->input[a] = a - 2000;
    state->holding = {{1000, 1}, {1001, 0}, {1033, 2}, {1034, 0}};
    ctx = vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), state), 1);
    vexa::test::log_capture().clear();
  }

  void SetUp() override { ASSERT_TRUE(vexa::test::log_capture().installed) << "another log sink was installed first"; }

  std::vector<std::string> warnings() {
    return vexa::test::log_capture().messages(Level::Warn, vexa::log_target::kModbusCtx);
  }

  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> state;
  vexa::modbus::ModbusCtx ctx;
};

const std::string kRead24 = "read_input_registers(address: 2000, count: 24)";

TEST_F(ModbusCtxTest, RetriesWithOneWarningPerFailedAttempt) {
  struct Case {
    const char* what;
    std::deque<Behavior> script;
    std::vector<std::string> warnings;
    bool succeeds;
  };
  const Case cases[] = {
      {"answers at once", {}, {}, true},
      {"answers the second attempt", {Behavior::silent()}, {kRead24 + " timeout, retry 0/3"}, true},
      {"answers too late once",
       {Behavior::too_late(std::chrono::milliseconds(120))},
       {kRead24 + " timeout, retry 0/3"},
       true},
      {"never answers",
       {Behavior::silent(), Behavior::silent(), Behavior::silent()},
       {kRead24 + " timeout, retry 0/3", kRead24 + " timeout, retry 1/3", kRead24 + " timeout, retry 2/3"},
       false},
      {"exception 2",
       {Behavior::exception(2)},
       {kRead24 + " failed with exception: IllegalDataAddress, retry 0/3"},
       true},
      {"exception 7 twice",
       {Behavior::exception(7), Behavior::exception(7)},
       {kRead24 + " failed with exception: Custom(7), retry 0/3",
        kRead24 + " failed with exception: Custom(7), retry 1/3"},
       true},
      {"another slave answers",
       {Behavior::other_slave(2)},
       {kRead24 + " failed: SlaveMismatch(\"reply from slave 2, expected slave 1\"), retry 0/3"},
       true},
      {"port fails", {Behavior::write_error()}, {kRead24 + " failed: Io(\"Broken pipe\"), retry 0/3"}, true},
      {"mixed failures",
       {Behavior::exception(6), Behavior::write_error(), Behavior::silent()},
       {kRead24 + " failed with exception: ServerDeviceBusy, retry 0/3",
        kRead24 + " failed: Io(\"Broken pipe\"), retry 1/3", kRead24 + " timeout, retry 2/3"},
       false},
  };
  for (const auto& c : cases) {
    state->script = c.script;
    vexa::test::log_capture().clear();
    auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24));
    EXPECT_EQ(warnings(), c.warnings) << c.what;
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << c.what;
      EXPECT_EQ(result->size(), 24U);
      EXPECT_EQ(result->at(23), 23);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message, kRead24 + " failed after 3 attempts");
    }
  }
}

// Each attempt waits 50 ms beyond the time the line needs for the request and its reply (11 bits a
// character): a long read at 19200 bit/s (about 151 ms of wire time) has room for a late reply that
// a short read at 115200 bit/s (about 1.4 ms) does not. The attempt's deadline is checked as the
// port was given it; a reply past it comes only once the attempt has timed out, and one within it
// at the latest at the deadline, so no schedule of the machine's can move either across it.
TEST_F(ModbusCtxTest, AttemptLimitGrowsWithTheWireTime) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::uint32_t baudrate;
    std::uint16_t count;
    nanoseconds limit;
    milliseconds delay;
    bool first_attempt_answered;
  };
  const Case cases[] = {
      // 15 characters at 115200 bit/s; 263 at 19200.
      {"short read, 115200, 30 ms late", 115200, 1, milliseconds(50) + nanoseconds(1'432'291), milliseconds(30), true},
      {"short read, 115200, 75 ms late", 115200, 1, milliseconds(50) + nanoseconds(1'432'291), milliseconds(75), false},
      {"long read, 19200, 75 ms late", 19200, 125, milliseconds(50) + nanoseconds(150'677'083), milliseconds(75), true},
  };
  for (std::uint16_t a = 0; a < 125; ++a) state->input[a] = a;
  for (const auto& c : cases) {
    auto line = vexa::modbus::make_modbus_ctx("scripted",
                                              std::make_unique<ScriptedPort>(io.get_executor(), state, c.baudrate), 1);
    state->script = {c.first_attempt_answered ? Behavior::in_time(c.delay) : Behavior::too_late(c.delay)};
    state->rx.clear();
    const std::size_t frames_before = state->written_at.size();
    const std::size_t deadlines_before = state->deadlines.size();
    vexa::test::log_capture().clear();
    auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(line, 1, 0, c.count));
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->size(), c.count) << c.what;
    const std::string read = "read_input_registers(address: 0, count: " + std::to_string(c.count) + ")";
    EXPECT_EQ(warnings(), c.first_attempt_answered ? std::vector<std::string>{}
                                                   : std::vector<std::string>{read + " timeout, retry 0/3"})
        << c.what;
    // The first attempt's clock counts from its request being out, and no later than the reply's
    // wait.
    const auto ended = ScriptedPort::Clock::now();
    ASSERT_GT(state->deadlines.size(), deadlines_before) << c.what;
    ASSERT_GT(state->written_at.size(), frames_before) << c.what;
    const auto deadline = state->deadlines[deadlines_before];
    EXPECT_GE(deadline, state->written_at[frames_before] + c.limit) << c.what;
    EXPECT_LE(deadline, ended + c.limit) << c.what;
  }
}

TEST_F(ModbusCtxTest, CorruptRepliesAreRetried) {
  state->script = {Behavior::bad_crc(), Behavior::short_reply(4)};
  auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24));
  ASSERT_TRUE(result.has_value());
  auto warned = warnings();
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_TRUE(warned[0].starts_with(kRead24 + " failed: Crc(\"reply check value 0x")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with("\"), retry 0/3")) << warned[0];
  // The reply stops short and the line goes quiet: the attempt's time limit ends it.
  EXPECT_EQ(warned[1], kRead24 + " timeout, retry 1/3");
}

// A reply that came in two pieces, in time, whose reader was held up after the first until the
// attempt's limit had passed: its second half is waiting, so the attempt succeeds.
TEST_F(ModbusCtxTest, ReplyWaitingPastTheLimitIsNoTimeOut) {
  state->script = {Behavior::split(3, std::chrono::milliseconds(0))};
  bool held = false;
  state->after_read = [&] {
    if (std::exchange(held, true)) return;
    // Well past the attempt's limit (50 ms and the wire time) from the moment the request went.
    std::this_thread::sleep_until(state->written_at.back() + std::chrono::milliseconds(200));
  };
  auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24));
  ASSERT_TRUE(held);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->at(23), 23);
  EXPECT_EQ(warnings(), std::vector<std::string>{});
  EXPECT_EQ(state->seen.size(), 1U);
}

TEST_F(ModbusCtxTest, DescriptionsInFinalErrors) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto multiple = vexa::test::run(io, vexa::modbus::write_multiple_registers(ctx, 1, 1052, {2, 500, 1000}));
  ASSERT_FALSE(multiple.has_value());
  EXPECT_EQ(multiple.error().message,
            "write_multiple_registers(address: 1052, data: [2, 500, 1000]) failed after 3 attempts");

  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto single = vexa::test::run(io, vexa::modbus::write_single_register(ctx, 1, 1098, 1546));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, "write_single_register(address: 1098, value: 1546) failed after 3 attempts");

  state->script = {Behavior::exception(2), Behavior::exception(2), Behavior::exception(2)};
  auto holding = vexa::test::run(io, vexa::modbus::ctx_read_holding_register(ctx, 1, 1001));
  ASSERT_FALSE(holding.has_value());
  EXPECT_EQ(holding.error().message, "read_holding_registers(address: 1001, count: 1) failed after 3 attempts");

  vexa::test::log_capture().clear();
  state->script = {};
  ASSERT_TRUE(vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24)).has_value());
  EXPECT_EQ(vexa::test::log_capture().messages(Level::Trace, vexa::log_target::kModbusCtx),
            std::vector<std::string>{kRead24});
}

TEST_F(ModbusCtxTest, StaleInputNeverPassesForTheReply) {
  // Well formed for this request, slave and function: only discarding it keeps it out.
  state->inject(ScriptedPort::with_crc({1, 4, 6, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01}));
  auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 3010, 3));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Registers{0x4142, 0x4300, 0}));
  EXPECT_TRUE(warnings().empty());
}

// A hand that answers every request later than the attempt's limit, serving requests one at a
// time: the read fails after its three attempts and never returns data, and a read of another
// block of the same shape made next returns that block's registers, not the late ones.
TEST_F(ModbusCtxTest, LateHandFailsAndItsRepliesPassForNoOtherRead) {
  for (std::uint16_t a = 3000; a < 3024; ++a) state->input[a] = 0x3000 + a;
  state->one_at_a_time = true;
  for (const int late : {60, 80, 120}) {
    const auto delay = std::chrono::milliseconds(late);
    state->script = {Behavior::too_late(delay), Behavior::too_late(delay), Behavior::too_late(delay)};
    vexa::test::log_capture().clear();
    auto failed = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24));
    ASSERT_FALSE(failed.has_value()) << late;
    EXPECT_EQ(failed.error().message, kRead24 + " failed after 3 attempts") << late;
    EXPECT_EQ(warnings(), (std::vector<std::string>{kRead24 + " timeout, retry 0/3", kRead24 + " timeout, retry 1/3",
                                                    kRead24 + " timeout, retry 2/3"}))
        << late;

    auto other = vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 3000, 24));
    ASSERT_TRUE(other.has_value()) << late << ": " << other.error().message;
    EXPECT_EQ(other->front(), 0x3000 + 3000) << late;
    EXPECT_EQ(other->back(), 0x3000 + 3023) << late;
  }
  // Every request went out a guard time after the late reply before it had come.
  const auto guard = std::chrono::duration_cast<ScriptedPort::Clock::duration>(ctx.client->guard_time());
  for (std::size_t i = 1; i < state->written_at.size(); ++i) {
    if (i % 4 == 0) continue;  // the first attempt of a round follows a settled read
    const std::size_t round = i / 4;
    const auto delay = std::chrono::milliseconds(std::array{60, 80, 120}[round]);
    EXPECT_GE(state->written_at[i] - state->written_at[i - 1], delay + guard) << "request " << i;
  }
}

// The late-answer tests' rounds: the positions (2000) read, a pause, then the currents (2012,
// the same shape) read, `rounds` times; counts the positions reads that failed as expected and
// notes every answer that was not the register's own.
const Registers kPositions{0, 1, 2, 3, 4, 5};
const Registers kCurrents{12, 13, 14, 15, 16, 17};

asio::awaitable<void> positions_then_currents(vexa::modbus::ModbusCtx& ctx, int rounds, std::chrono::milliseconds pause,
                                              int& positions_failed, std::vector<std::string>& faults) {
  const std::string positions_read = "read_input_registers(address: 2000, count: 6)";
  for (int round = 0; round < rounds; ++round) {
    auto read_positions = vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 6);
    auto got_positions = co_await std::move(read_positions);
    if (!got_positions) {
      ++positions_failed;
      if (got_positions.error().message != positions_read + " failed after 3 attempts")
        faults.push_back("positions: " + got_positions.error().message);
    } else if (*got_positions != kPositions) {
      faults.push_back("positions read returned other registers");
    }
    if (pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      auto paused = timer.async_wait(asio::use_awaitable);
      co_await std::move(paused);
    }
    auto read_currents = vexa::modbus::ctx_read_input_registers(ctx, 1, 2012, 6);
    auto got_currents = co_await std::move(read_currents);
    if (!got_currents) {
      faults.push_back("currents: " + got_currents.error().message);
    } else if (*got_currents != kCurrents) {
      faults.push_back(*got_currents == kPositions ? "currents read returned the positions"
                                                   : "currents read returned other registers");
    }
  }
}

// A hand serving one request at a time answers the positions (2000) about a guard time past the
// attempt's limit, a little more or less each time, and the currents (2012, the same shape) at
// once. An answer a little early comes while the client settles after the attempt and is dropped;
// one a little late comes just after the client has stopped listening. A positions read whose
// first two answers were dropped and whose third came late has heard how late the hand answers:
// the currents read after it waits that out, and never takes the positions for its own. Eight
// hands at once, five rounds each.
TEST_F(ModbusCtxTest, AnAnswerDroppedWhileSettlingHoldsTheNextCallBack) {
  using std::chrono::milliseconds;
  constexpr int kHands = 8;
  constexpr int kRounds = 5;
  // The attempt's limit and a guard time: the latest a settling after a time-out hears the line.
  const auto heard_until = vexa::modbus::kAttemptTimeout + ctx.client->wire_time(8 + 17) + ctx.client->guard_time();
  struct Hand {
    std::shared_ptr<ScriptedPort::State> state = std::make_shared<ScriptedPort::State>();
    vexa::modbus::ModbusCtx ctx;
    std::mt19937 rng;
    int positions_failed = 0;
    std::vector<std::string> faults;
  };
  std::vector<Hand> hands(kHands);
  for (int i = 0; i < kHands; ++i) {
    Hand& hand = hands[static_cast<std::size_t>(i)];
    hand.rng.seed(static_cast<std::uint32_t>(57 + i));
    hand.state->input = state->input;
    hand.state->one_at_a_time = true;
    hand.state->behave = [&hand, heard_until](const ScriptedPort::Seen& seen) {
      if (seen.address != 2000) return Behavior::normal();
      // Two in three come while the client still listens.
      std::uniform_int_distribution<int> jitter(-16'000, 8'000);
      const auto late = heard_until + std::chrono::microseconds(jitter(hand.rng));
      return Behavior::late(std::chrono::duration_cast<milliseconds>(late));
    };
    hand.ctx =
        vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), hand.state), 1);
  }
  auto rounds = [&](Hand& hand) {
    return positions_then_currents(hand.ctx, kRounds, milliseconds(20), hand.positions_failed, hand.faults);
  };
  std::vector<std::future<void>> done;
  for (Hand& hand : hands) done.push_back(vexa::test::spawn_future(io.get_executor(), rounds(hand)));
  io.restart();
  io.run();
  int positions_failed = 0;
  for (std::size_t i = 0; i < hands.size(); ++i) {
    done[i].get();
    EXPECT_EQ(hands[i].faults, std::vector<std::string>{}) << "hand " << i;
    positions_failed += hands[i].positions_failed;
  }
  // The rounds that show the edge: the positions read timed out on every attempt.
  EXPECT_GT(positions_failed, 0);
}

// A hand serving one request at a time answers every attempt of the positions read (2000) a fixed
// delay after it takes it up, later than an attempt's limit, and the currents read (2012, the same
// shape) at once. The answers queue behind one another, so each attempt's comes later after its
// request than the one before; an answer the client hears cannot be told from the answer to an
// earlier attempt. No answer comes while an attempt of the positions read waits, so the read fails
// every time, a process stopped meanwhile included. The currents read made as soon as it has
// failed must return its own registers: an answer to an attempt of the positions read still on its
// way must not pass for it. Every delay at once, each on a hand of its own, two rounds each.
TEST_F(ModbusCtxTest, TheCallAfterAFailedOneTakesNoAnswerOfIt) {
  using std::chrono::milliseconds;
  constexpr int kRounds = 2;
  struct Hand {
    milliseconds late{};
    std::shared_ptr<ScriptedPort::State> state = std::make_shared<ScriptedPort::State>();
    vexa::modbus::ModbusCtx ctx;
    int positions_failed = 0;
    std::vector<std::string> faults;
  };
  // The rounds refer to their hand: the vector must not move them.
  std::vector<Hand> hands;
  hands.reserve(5);
  for (const int late : {240, 277, 320, 400, 480}) {
    Hand& hand = hands.emplace_back();
    hand.late = milliseconds(late);
    hand.state->input = state->input;
    hand.state->one_at_a_time = true;
    hand.state->behave = [late = hand.late](const ScriptedPort::Seen& seen) {
      return seen.address == 2000 ? Behavior::unheard(late) : Behavior::normal();
    };
    hand.ctx =
        vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), hand.state), 1);
  }
  auto rounds = [&](Hand& hand) {
    return positions_then_currents(hand.ctx, kRounds, {}, hand.positions_failed, hand.faults);
  };
  std::vector<std::future<void>> done;
  for (Hand& hand : hands) done.push_back(vexa::test::spawn_future(io.get_executor(), rounds(hand)));
  io.restart();
  io.run();
  for (std::size_t i = 0; i < hands.size(); ++i) {
    done[i].get();
    EXPECT_EQ(hands[i].faults, std::vector<std::string>{}) << hands[i].late.count() << " ms late";
    EXPECT_EQ(hands[i].positions_failed, kRounds) << hands[i].late.count() << " ms late";
  }
}

TEST_F(ModbusCtxTest, RebootAndOtaWritesAreSentOnce) {
  struct Case {
    const char* what;
    std::uint16_t address;
    Behavior behavior;
    bool succeeds;
    std::vector<std::string> warnings;
    std::string error;
  };
  const Case cases[] = {
      {"reboot answered", 1009, Behavior::normal(), true, {}, ""},
      {"reboot refused by an exception", 1009, Behavior::exception(4), true, {}, ""},
      {"reboot unanswered",
       1009,
       Behavior::silent(),
       true,
       {"write_single_register(address: 1009, value: 1) got no answer within 100 ms, taken as sent"},
       ""},
      {"ota unanswered",
       900,
       Behavior::silent(),
       true,
       {"write_single_register(address: 900, value: 1) got no answer within 100 ms, taken as sent"},
       ""},
      {"reboot on a failing port", 1009, Behavior::write_error(), false, {}, "Broken pipe"},
      {"reboot with a corrupt answer",
       1009,
       Behavior::other_slave(3),
       false,
       {},
       "reply from slave 3, expected slave 1"},
  };
  for (const auto& c : cases) {
    state->script = {c.behavior};
    state->seen.clear();
    vexa::test::log_capture().clear();
    auto result =
        vexa::test::run(io, vexa::modbus::write_single_register(ctx, 1, c.address, 1, vexa::modbus::Send::Once));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.what;
    if (!c.succeeds) {
      EXPECT_EQ(result.error().message, c.error) << c.what;
    }
    EXPECT_EQ(warnings(), c.warnings) << c.what;
    const std::size_t sent = c.behavior.kind == Behavior::Kind::WriteError ? 0 : 1;
    EXPECT_EQ(state->seen.size(), sent) << c.what;
  }
}

// A write sent once after one that nobody answered goes out only once the line falls silent. A
// line that keeps talking fails it with the settling's own text and nothing is sent; a process
// stalled while the late reply to the first write came still sends it.
TEST_F(ModbusCtxTest, AWriteSentOnceIsSentOnlyWhenItWentOut) {
  const std::string unanswered =
      "write_single_register(address: 1009, value: 1) got no answer within 100 ms, taken as sent";
  for (const bool babbling : {true, false}) {
    state = std::make_shared<ScriptedPort::State>();
    ctx = vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), state), 1);
    state->script = {babbling ? Behavior::silent() : Behavior::too_late(std::chrono::milliseconds(150))};
    vexa::test::log_capture().clear();
    auto first = vexa::test::run(io, vexa::modbus::write_single_register(ctx, 1, 1009, 1, vexa::modbus::Send::Once));
    ASSERT_TRUE(first.has_value()) << babbling;
    ASSERT_FALSE(ctx.client->settled()) << babbling;
    bool held = false;
    if (babbling) {
      state->babble_every = std::chrono::milliseconds(10);
    } else {
      // A stray byte waiting when the settling starts: it listens, whenever it starts. Its reader
      // is then held past the point where it would give up, were the stall charged to it.
      state->inject({0x55});
      const auto hold = 4 * ctx.client->guard_time();
      state->after_empty_look = [&held, hold] {
        if (!std::exchange(held, true)) std::this_thread::sleep_for(hold);
      };
    }
    // A settling that never gives up fails in seconds here.
    const auto hung_after = 3 * ctx.client->guard_time() + vexa::test::kQuickStepWithin;
    auto ended = vexa::test::run_listening(
        io, *state, vexa::modbus::write_single_register(ctx, 1, 1009, 1, vexa::modbus::Send::Once), hung_after);
    ASSERT_TRUE(ended.has_value()) << babbling << ": still settling after listening " << hung_after.count() << " ns";
    auto& second = *ended;
    EXPECT_EQ(warnings(), std::vector<std::string>{unanswered}) << babbling;
    if (babbling) {
      ASSERT_FALSE(second.has_value()) << babbling;
      EXPECT_EQ(second.error().message, "the line did not fall silent before the request was due");
      EXPECT_EQ(state->frames.size(), 1U);
    } else {
      ASSERT_TRUE(held);
      ASSERT_TRUE(second.has_value()) << second.error().message;
      EXPECT_EQ(state->frames.size(), 2U);
      EXPECT_TRUE(ctx.client->settled());
    }
  }
}

// A read or write of a register that hands out or appends an item each time: one frame whatever
// the reply, and only its own valid reply is success; an exception or silence is no delivery.
TEST_F(ModbusCtxTest, AnsweredRequestsAreSentOnceAndNeedTheirReply) {
  using vexa::modbus::Send;
  for (std::uint16_t a = 1100; a < 1103; ++a) state->holding[a] = a;
  const std::string read = "read_holding_registers(address: 1100, count: 3)";
  const std::string write = "write_multiple_registers(address: 1100, data: [7, 8, 9])";
  struct Case {
    const char* what;
    Behavior behavior;
    std::string cause;  // what follows the request's description; empty: success
    bool cause_is_prefix = false;
  };
  const Case cases[] = {
      {"answered", Behavior::normal(), ""},
      {"lost reply", Behavior::silent(), " timeout, sent once"},
      {"exception", Behavior::exception(2), " failed with exception: IllegalDataAddress, sent once"},
      {"bad check value", Behavior::bad_crc(), " failed: Crc(\"reply check value 0x", true},
      {"short reply", Behavior::short_reply(4), " failed: ShortReply(\"reply stopped after 4 of ", true},
      {"port fails", Behavior::write_error(), " failed: Io(\"Broken pipe\"), sent once"},
  };
  for (const bool reading : {true, false}) {
    for (const auto& c : cases) {
      state->script = {c.behavior};
      state->seen.clear();
      vexa::test::log_capture().clear();
      vexa::Result<void> outcome;
      if (reading) {
        auto registers = vexa::test::run(io, vexa::modbus::ctx_read_holding_registers(ctx, 1, 1100, 3, Send::Answered));
        if (registers) {
          EXPECT_EQ(*registers, (Registers{1100, 1101, 1102})) << c.what;
        } else {
          outcome = std::unexpected(registers.error());
        }
      } else {
        outcome = vexa::test::run(io, vexa::modbus::write_multiple_registers(ctx, 1, 1100, {7, 8, 9}, Send::Answered));
      }
      const std::string what = std::string(c.what) + (reading ? ", read" : ", write");
      const std::size_t sent = c.behavior.kind == Behavior::Kind::WriteError ? 0 : 1;
      EXPECT_EQ(state->seen.size(), sent) << what;
      EXPECT_EQ(warnings(), std::vector<std::string>{}) << what;
      if (c.cause.empty()) {
        EXPECT_TRUE(outcome.has_value()) << what << ": " << outcome.error().message;
        continue;
      }
      ASSERT_FALSE(outcome.has_value()) << what;
      const std::string expected = (reading ? read : write) + c.cause;
      if (c.cause_is_prefix) {
        EXPECT_TRUE(outcome.error().message.starts_with(expected)) << what << ": " << outcome.error().message;
        EXPECT_TRUE(outcome.error().message.ends_with("\"), sent once")) << what << ": " << outcome.error().message;
      } else {
        EXPECT_EQ(outcome.error().message, expected) << what;
      }
    }
  }
}

TEST_F(ModbusCtxTest, OtherWritesRetryExceptions) {
  state->script = {Behavior::exception(4)};
  auto result = vexa::test::run(io, vexa::modbus::write_single_register(ctx, 1, 1010, 1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(state->seen.size(), 2U);
  EXPECT_EQ(
      warnings(),
      std::vector<std::string>{
          "write_single_register(address: 1010, value: 1) failed with exception: ServerDeviceFailure, retry 0/3"});
}

// Which writes go out once is the caller's to say: the Modbus layer knows no hand registers.
TEST_F(ModbusCtxTest, AWriteIsRetriedWhateverItsRegisterUnlessSentOnce) {
  for (std::uint16_t address : {900, 1009}) {
    state->script = {Behavior::exception(4)};
    state->seen.clear();
    auto result = vexa::test::run(io, vexa::modbus::write_single_register(ctx, 1, address, 1));
    ASSERT_TRUE(result.has_value()) << address;
    EXPECT_EQ(state->seen.size(), 2U) << address;
  }
}

TEST_F(ModbusCtxTest, BothWritesSelectTheirSlave) {
  state->slave_id = 3;
  EXPECT_TRUE(vexa::test::run(io, vexa::modbus::write_single_register(ctx, 3, 1000, 5)));
  EXPECT_EQ(ctx.slave_id, 3);
  state->slave_id = 4;
  EXPECT_TRUE(vexa::test::run(io, vexa::modbus::write_multiple_registers(ctx, 4, 1010, {1, 2})));
  EXPECT_EQ(ctx.slave_id, 4);
  ASSERT_EQ(state->seen.size(), 2U);
  EXPECT_EQ(state->seen[0].slave, 3);
  EXPECT_EQ(state->seen[1].slave, 4);
}

TEST_F(ModbusCtxTest, BroadcastWritesAreNotAwaitedAndBroadcastReadsAreRefused) {
  state->script = {Behavior::silent()};
  auto written = vexa::test::run(io, vexa::modbus::write_single_register(ctx, 0, 1000, 5));
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(state->seen.size(), 1U);
  EXPECT_EQ(state->seen[0].slave, 0);

  auto read = vexa::test::run(io, vexa::modbus::ctx_read_holding_register(ctx, 0, 1000));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(
      read.error().message,
      "read_holding_registers(address: 1000, count: 1) refused: slave id 0 is the broadcast address and cannot be "
      "read");
  EXPECT_EQ(state->seen.size(), 1U);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ModbusCtxTest, SlaveSelectionAddressesLaterRequests) {
  state->holding[1000] = 1;
  vexa::modbus::select_slave(ctx, 1);
  EXPECT_TRUE(state->frames.empty());  // selecting sends nothing
  vexa::test::run(io, vexa::modbus::ctx_read_holding_register(ctx, 1, 1000));
  vexa::test::run(io, vexa::modbus::ctx_read_holding_register(ctx, 1, 1000));
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};  // slave 4 is not on the bus
  vexa::test::run(io, vexa::modbus::ctx_read_holding_register(ctx, 4, 1000));
  EXPECT_EQ(ctx.slave_id, 4);
  vexa::test::run(io, vexa::modbus::write_multiple_registers(ctx, 1, 1000, {1}));
  EXPECT_EQ(ctx.slave_id, 1);
  std::vector<int> addressed;
  for (const auto& s : state->seen) addressed.push_back(s.slave);
  EXPECT_EQ(addressed, (std::vector<int>{1, 1, 4, 4, 4, 1}));
}

TEST_F(ModbusCtxTest, SelectingReadsConvert) {
  auto text = vexa::test::run(io, vexa::modbus::ctx_read_input_string(ctx, 1, 3010, 3));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "ABC");
  auto one = vexa::test::run(io, vexa::modbus::ctx_read_input_register(ctx, 1, 2005));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 5);
  auto on = vexa::test::run(io, vexa::modbus::ctx_read_holding_bool(ctx, 1, 1033));
  auto off = vexa::test::run(io, vexa::modbus::ctx_read_holding_bool(ctx, 1, 1034));
  ASSERT_TRUE(on.has_value() && off.has_value());
  EXPECT_TRUE(*on);
  EXPECT_FALSE(*off);
}

TEST_F(ModbusCtxTest, CancellationStopsRetriesAndLeavesTheContextUsable) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  asio::cancellation_signal signal;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
                   ended = e;
                   done = true;
                 }));
  // Cancel as soon as the first request is on the line and its reply awaited, before the context
  // runs anything else. This thread is the context's own, where the bridge emits its signals too.
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return !state->frames.empty() || done; }));
  ASSERT_EQ(state->deadlines.size(), 1U) << "the reply was not yet awaited";
  const auto cancelled_at = ScriptedPort::Clock::now();
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(vexa::test::is_aborted(ended));
  EXPECT_EQ(state->frames.size(), 1U);
  // A cancelled attempt is no time-out. Only a machine stalled past the attempt's limit before the
  // cancellation may have met the limit first, and then rightly logged it.
  if (state->deadlines.front() > cancelled_at) {
    EXPECT_TRUE(warnings().empty());
  } else if (!warnings().empty()) {
    EXPECT_EQ(warnings(), std::vector<std::string>{kRead24 + " timeout, retry 0/3"});
  }

  state->script.clear();
  EXPECT_TRUE(vexa::test::run(io, vexa::modbus::ctx_read_input_registers(ctx, 1, 2000, 24)).has_value());
}

TEST_F(ModbusCtxTest, ClosedContextFailsItsRequests) {
  ASSERT_TRUE(vexa::test::run(io, vexa::modbus::close_modbus_ctx(ctx)).has_value());
  EXPECT_TRUE(state->closed);
  auto result = vexa::test::run(io, vexa::modbus::ctx_read_input_register(ctx, 1, 2000));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "read_input_registers(address: 2000, count: 1) failed after 3 attempts");
  EXPECT_EQ(
      warnings().front(),
      "read_input_registers(address: 2000, count: 1) failed: Disconnected(\"the client is disconnected\"), retry 0/3");
}

TEST(RegistersToString, Table) {
  struct Case {
    Registers registers;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x4142, 0x4300, 0x0000}, "ABC"},
      {{0x4100, 0x4200}, std::string("A\0B", 3)},
      {{0x0041, 0x4200, 0, 0, 0, 0, 0, 0, 0, 0}, std::string("\0AB", 3)},
      {{0x0000, 0x0000}, ""},
      {{0xE941},
       "\xC3\xA9"
       "A"},  // byte 0xE9 is U+00E9, not half of a sequence
      {{0xFF00}, "\xC3\xBF"},
      {{0x2000}, " "},  // only NULs are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(vexa::modbus::registers_to_string(c.registers), c.text);
}

TEST(OpenModbusCtx, LogsAndOpensThePort) {
  vexa::test::PtyPair pty;
  ASSERT_TRUE(pty.opened());
  asio::io_context io;
  vexa::test::log_capture().clear();
  auto ctx = vexa::modbus::open_modbus_ctx(io.get_executor(), pty.path, 460800, 255);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(ctx->port_name, pty.path);
  EXPECT_EQ(ctx->slave_id, 255);
  EXPECT_EQ(ctx->client->slave(), 255);
  EXPECT_EQ(vexa::test::log_capture().messages(Level::Info, vexa::log_target::kModbusCtx),
            (std::vector<std::string>{"open serial port: " + pty.path + ", baudrate: 460800",
                                      "serial port opened: " + pty.path}));

  auto second = vexa::modbus::open_modbus_ctx(io.get_executor(), pty.path, 460800, 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "could not open " + pty.path + ": port is already open");
}

TEST(OpenModbusCtx, FailureCarriesTheFacilityText) {
  asio::io_context io;
  vexa::test::log_capture().clear();
  auto ctx = vexa::modbus::open_modbus_ctx(io.get_executor(), "/dev/vexa-no-such-port", 115200, 1);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().message, "could not open /dev/vexa-no-such-port: No such file or directory");
  EXPECT_EQ(vexa::test::log_capture().messages(Level::Info, vexa::log_target::kModbusCtx),
            std::vector<std::string>{"open serial port: /dev/vexa-no-such-port, baudrate: 115200"});
}

}  // namespace
