// Hand operations and their frame: failure record and error text, firmware rules and gates under the
// lock, first-come-first-served order, cancellation and the lifetime of the shared context.
#include "orvik/operation.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "give_up_moments.hpp"
#include "log_capture.hpp"
#include "orvik/firmware_type.hpp"
#include "run_coroutine.hpp"
#include "scripted_port.hpp"
#include "utils/turn_claim.hpp"

namespace {

using vexa::Breakdown;
using vexa::Result;
using vexa::log::Level;
using vexa::modbus::ModbusCtx;
using vexa::modbus::SharedModbusCtx;
using vexa::orvik::FirmwareRule;
using vexa::orvik::Gate;
using vexa::orvik::HandOperation;
using vexa::orvik::OrvikFirmwareType;
using vexa::test::Behavior;
using vexa::test::ScriptedPort;

// Runs hand operations on the test's own thread: nothing moves until a test runs or polls io, so a
// test decides what is queued before the first step. The port, its recorded frames and its script
// are reached through state, which the fixture shares with the port inside the context.
class OperationFrameTest : public ::testing::Test {
 protected:
  OperationFrameTest()
      : state(std::make_shared<ScriptedPort::State>()),
        shared(vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), state), 1)) {
    // Register 1001 answers 3, so a result of 3 in the tests below means that the body ran and its
    // request was answered.
    state->holding = {{1001, 3}};
    vexa::test::log_capture().clear();
  }
  // The firmware type is global and not part of the context, so a test that changed it would
  // otherwise pass its choice on to the next one.
  ~OperationFrameTest() override { vexa::orvik::set_fw_type(OrvikFirmwareType::V1Touch); }

  // Fatal assertions cannot be used in a constructor, hence SetUp(). Without the capture, the
  // checks for "nothing logged" would pass without proving anything.
  void SetUp() override { ASSERT_TRUE(vexa::test::log_capture().installed); }

  std::vector<std::string> records(Level level, std::string_view target) {
    return vexa::test::log_capture().messages(level, target);
  }

  // Keep io first. Members are built in this order and destroyed in reverse, and the port inside
  // the context uses an executor of io, so io has to outlive it.
  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> state;
  SharedModbusCtx shared;
};

// A body receives the context already locked, then the arguments given to the operation after it.
// It returns a plain Result and leaves the failure text, the log record and the release of the
// lock to the frame.
asio::awaitable<Result<std::uint16_t>> read_baud_code(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await vexa::modbus::ctx_read_holding_register(ctx, slave_id, 1001);
}

// The same body with the address as an argument, so that two calls can be told apart by their
// frames and their values.
asio::awaitable<Result<std::uint16_t>> read_register(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address) {
  co_return co_await vexa::modbus::ctx_read_holding_register(ctx, slave_id, address);
}

TEST_F(OperationFrameTest, FailureIsLoggedAndRaisedWithTheSameText) {
  // One silent answer for each of the three attempts. With fewer, a later attempt would be
  // answered and the operation would succeed.
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto result = vexa::test::run(
      io, HandOperation{"Error getting serialport baudrate: ", FirmwareRule::Modbus, &read_baud_code}(shared, 1));
  const std::string text =
      "Error getting serialport baudrate: read_holding_registers(address: 1001, count: 1) failed after 3 attempts";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, text);
  EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{text});
  // The context logs a warning for every failed attempt, while the frame logs the failure once,
  // after the last.
  EXPECT_EQ(records(Level::Warn, vexa::log_target::kModbusCtx).size(), 3U);
  EXPECT_TRUE(shared.try_lock().has_value()) << "the lock must be released after a failure";
}

TEST_F(OperationFrameTest, FailureTextOfItsOwnKind) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  // The first text opens the returned error and the second the log record, which goes out with the
  // given level and target. A plain string as the first argument, as in the test above, uses one
  // text for both and logs it as Info for the hand client.
  const vexa::orvik::FailureText failure{"Failed to X context: ", "Failed to X: ", Level::Error,
                                         vexa::log_target::kOrvikModule};
  auto result = vexa::test::run(io, HandOperation{failure, FirmwareRule::None, &read_baud_code}(shared, 1));
  ASSERT_FALSE(result);
  const std::string cause = "read_holding_registers(address: 1001, count: 1) failed after 3 attempts";
  EXPECT_EQ(result.error().message, "Failed to X context: " + cause);
  EXPECT_EQ(records(Level::Error, vexa::log_target::kOrvikModule), std::vector<std::string>{"Failed to X: " + cause});
  EXPECT_TRUE(records(Level::Info, vexa::log_target::kHandClient).empty());
}

TEST_F(OperationFrameTest, FirmwareRulesBreakDownUnderTheLockAndSendNothing) {
  struct Case {
    FirmwareRule rule;
    OrvikFirmwareType fw;
    const char* breakdown;  // null: the body runs
  };
  using F = OrvikFirmwareType;
  const Case cases[] = {
      {FirmwareRule::Modbus, F::RS485Protobuf, "assertion failed: Self::is_modbus()"},
      {FirmwareRule::Modbus, F::V1Standard, nullptr},
      {FirmwareRule::Modbus, F::V2Standard, nullptr},
      {FirmwareRule::ModbusV1, F::V2Standard, "assertion failed: Self::is_modbus_v1()"},
      {FirmwareRule::ModbusV1, F::RS485Protobuf, "assertion failed: Self::is_modbus_v1()"},
      {FirmwareRule::ModbusV1, F::V1Touch, nullptr},
      {FirmwareRule::ModbusV2, F::V1Standard, "assertion failed: Self::is_modbus_v2()"},
      {FirmwareRule::ModbusV2, F::V2Standard, nullptr},
      {FirmwareRule::None, F::RS485Protobuf, nullptr},
  };
  for (const auto& c : cases) {
    vexa::orvik::set_fw_type(c.fw);
    state->seen.clear();
    vexa::test::log_capture().clear();
    // Building the operation runs none of it. The rule is checked once run() starts it, and that
    // is why the breakdown is caught around run() and not here.
    auto op = HandOperation{"Error: ", c.rule, &read_baud_code}(shared, 1);
    const std::string what = std::string(vexa::enum_name(c.fw)) + " rule " + std::to_string(int(c.rule));
    if (c.breakdown) {
      // A broken firmware rule leaves as an exception and not as an error in the Result, so it
      // bypasses the failure text and its log record.
      try {
        vexa::test::run(io, std::move(op));
        ADD_FAILURE() << what << ": no breakdown";
      } catch (const Breakdown& b) {
        EXPECT_EQ(std::string(b.what()), c.breakdown) << what;
      }
      EXPECT_TRUE(state->seen.empty()) << what;
      EXPECT_TRUE(records(Level::Info, vexa::log_target::kHandClient).empty()) << what;
    } else {
      auto result = vexa::test::run(io, std::move(op));
      ASSERT_TRUE(result) << what;
      EXPECT_EQ(*result, 3);
      EXPECT_EQ(state->seen.size(), 1U) << what;
    }
    // Checked on both paths: the lock has to be let go when the body returns and also when a
    // breakdown unwinds the operation.
    EXPECT_TRUE(shared.try_lock().has_value()) << what << ": lock kept after the operation";
  }
}

// Gates take a pointer to a function without arguments, so the two fixed answers are plain
// functions.
bool never() { return false; }
bool always() { return true; }

// A gate that says no skips the body and turns the call into a success with the fallback value.
// The fallback is 7 and the register holds 3, so the value shows which way the call went; the
// "return 0" in the message is log text and has no effect on it.
TEST_F(OperationFrameTest, ClosedGateReturnsTheFallbackWithAWarning) {
  auto result = vexa::test::run(
      io, HandOperation{"Error: ", FirmwareRule::None,
                        Gate<std::uint16_t>{&never, "get_x: deprecated for current firmware, return 0", 7},
                        &read_baud_code}(shared, 1));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_TRUE(state->seen.empty());
  EXPECT_EQ(records(Level::Warn, vexa::log_target::kOrvikApi),
            std::vector<std::string>{"get_x: deprecated for current firmware, return 0"});

  auto open = vexa::test::run(io, HandOperation{"Error: ", FirmwareRule::None,
                                                Gate<std::uint16_t>{&always, "unused", 7}, &read_baud_code}(shared, 1));
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, 3);
  EXPECT_EQ(state->seen.size(), 1U);
}

TEST_F(OperationFrameTest, ModbusRuleComesBeforeTheGate) {
  vexa::orvik::set_fw_type(OrvikFirmwareType::RS485Protobuf);
  // Both checks would stop this call. The exception, together with the missing gate warning, shows
  // that the rule comes first: the other way round, the caller would get the fallback 0 and not
  // notice the wrong firmware.
  EXPECT_THROW(
      vexa::test::run(io, HandOperation{"Error: ", FirmwareRule::Modbus, Gate<std::uint16_t>{&never, "deprecated", 0},
                                        &read_baud_code}(shared, 1)),
      Breakdown);
  EXPECT_TRUE(records(Level::Warn, vexa::log_target::kOrvikApi).empty());
}

// A body that notes when it starts and then holds the context for `ms`.
asio::awaitable<Result<int>> hold(ModbusCtx&, std::vector<int>* order, int id, int ms) {
  // Noted before the first wait, so the list shows the order in which the bodies got the context,
  // not the order in which they finished.
  order->push_back(id);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return id;
}

// A body that notes when it starts and then holds the context until `release` is cancelled (or
// at once without one).
asio::awaitable<Result<int>> hold_until(ModbusCtx&, std::vector<int>* order, int id, asio::steady_timer* release) {
  order->push_back(id);
  // Cancelling the timer is the normal way out here. as_tuple hands the cancelled wait back as an
  // error code; with plain use_awaitable it would throw, and the body would end in an exception
  // instead of returning its id.
  if (release) co_await release->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return id;
}

TEST_F(OperationFrameTest, OperationsRunOneAtATimeInArrivalOrder) {
  std::vector<int> order;
  std::vector<int> done;
  for (int id = 0; id < 4; ++id) {
    asio::co_spawn(io, HandOperation{"Error: ", FirmwareRule::None, &hold}(shared, &order, id, 10),
                   [&done](std::exception_ptr e, Result<int> r) {
                     if (!e && r) done.push_back(*r);
                   });
  }
  // Runs until nothing is left to do, so all four operations have ended before the lists are
  // compared.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
}

// The first holds the context until the test lets it go, so the second is cancelled while it waits
// in line, whatever the machine's pace.
TEST_F(OperationFrameTest, CancelledWaiterNeverRunsAndTheQueueKeepsItsOrder) {
  std::vector<int> order;
  std::vector<int> done;
  // This timer does not expire on its own within the test; the first operation lets go when
  // release is cancelled below.
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  asio::cancellation_signal cancel_second;
  // Empty means the operation has not ended yet, false that it ended normally, and true that it
  // ended with an exception.
  std::optional<bool> second_cancelled;
  for (int id = 0; id < 3; ++id) {
    auto op =
        HandOperation{"Error: ", FirmwareRule::None, &hold_until}(shared, &order, id, id == 0 ? &release : nullptr);
    if (id == 1) {
      asio::co_spawn(io, std::move(op),
                     asio::bind_cancellation_slot(cancel_second.slot(), [&](std::exception_ptr e, Result<int>) {
                       second_cancelled = e != nullptr;
                     }));
    } else {
      asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e, Result<int> r) {
        if (!e && r) done.push_back(*r);
      });
    }
  }
  // Cancelling is meaningful only once the first body has started and both others stand in line.
  // Earlier, the second might not have joined the line yet.
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return order.size() == 1 && shared.waiting() == 2; }));
  cancel_second.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return second_cancelled.has_value(); }));
  EXPECT_EQ(order, std::vector<int>{0}) << "the holder still holds the context";
  // Comes after the second has ended. Releasing earlier could give the second its turn, and the
  // test would no longer be about a waiter.
  release.cancel();
  io.run();
  EXPECT_EQ(second_cancelled, true);
  // The third moves up past the cancelled place. A place left behind in the line would block it,
  // and 2 would be missing.
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(done, (std::vector<int>{0, 2}));
}

// The slave never answers the first request, so only the cancel can end it; it comes once the
// request is on the line.
TEST_F(OperationFrameTest, CancellingTheHolderMidRequestReleasesTheContext) {
  // One silent answer, used up by the first request; the request after it is answered from the
  // registers.
  state->script = {Behavior::silent()};
  asio::cancellation_signal cancel_first;
  std::optional<bool> first_cancelled;
  asio::co_spawn(io, HandOperation{"Error: ", FirmwareRule::None, &read_baud_code}(shared, 1),
                 asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr e, Result<std::uint16_t>) {
                   first_cancelled = e != nullptr;
                 }));
  std::optional<Result<std::uint16_t>> second;
  // Queued before the cancel, so it waits on the lock held by the first and gets it only if the
  // cancelled coroutine lets go while unwinding.
  asio::co_spawn(io, HandOperation{"Error: ", FirmwareRule::None, &read_baud_code}(shared, 1),
                 [&](std::exception_ptr e, Result<std::uint16_t> r) {
                   if (!e) second = r;
                 });
  ASSERT_TRUE(vexa::test::run_until(io, [&] { return !state->frames.empty(); }));
  cancel_first.emit(asio::cancellation_type::terminal);
  // The second needs the context the first held: a lock its cancelled holder kept would leave it
  // waiting for ever.
  ASSERT_TRUE(vexa::test::run_until(
      io, [&] { return first_cancelled.has_value() && second.has_value(); }, vexa::test::kQuickStepWithin))
      << "the cancelled holder ended: " << first_cancelled.has_value()
      << "; the second request was served: " << second.has_value();
  EXPECT_EQ(first_cancelled, true);
  // One frame from each operation. A third would mean that the cancelled request went through its
  // usual retries.
  EXPECT_EQ(state->frames.size(), 2U) << "the cancelled request is not sent again";
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << second->error().message;
  EXPECT_EQ(**second, 3);
  EXPECT_TRUE(records(Level::Info, vexa::log_target::kHandClient).empty()) << "a cancelled operation logs no failure";
}

// A call waiting behind another is given up at one moment of its way to the line: while it waits,
// once its turn has come (the port told to drop its input, the step before its request), or as its
// frame reaches the port. It is either given up and writes nothing, or begun and written whole with
// its result delivered: never both. The test's thread runs every step, so the give-up lands exactly
// there.
TEST(OperationGiveUp, IsEitherBeforeTheFirstWriteOrNoGiveUp) {
  // A case's failed assertion ends that case alone.
  auto run_case = [](const vexa::test::GiveUpCase& c) {
    using vexa::test::GiveUpAt;
    asio::io_context io;
    auto state = std::make_shared<ScriptedPort::State>();
    // Two registers with different values, so that neither call can pass with the other's answer.
    state->holding = {{1001, 3}, {1002, 7}};
    SharedModbusCtx shared(
        vexa::modbus::make_modbus_ctx("scripted", std::make_unique<ScriptedPort>(io.get_executor(), state), 1));
    auto claim = std::make_shared<vexa::utils::TurnClaim>();
    std::optional<bool> given_up;
    // The two later moments arise inside the port, so the give-up is hung on its hooks: dropping
    // the input comes just before the request, writing as the frame arrives. The moment in line
    // has no hook and is handled further down.
    state->on_discard = vexa::test::give_up_at(c, GiveUpAt::TurnCome, state->frames, *claim, given_up);
    state->on_write = vexa::test::give_up_at(c, GiveUpAt::Write, state->frames, *claim, given_up);

    std::optional<Result<std::uint16_t>> first;
    asio::co_spawn(io, HandOperation{"Error: ", FirmwareRule::None, &read_baud_code}(shared.reserved(), 1),
                   [&](std::exception_ptr e, Result<std::uint16_t> r) {
                     if (!e) first = r;
                   });
    std::optional<Result<std::uint16_t>> second;
    std::exception_ptr second_threw;
    bool second_ended = false;
    // The claim is tied to the second call through its executor. The first runs on the plain
    // executor, so giving up the claim does not concern it, and it has to succeed in every case.
    asio::co_spawn(vexa::utils::claiming(io.get_executor(), claim),
                   HandOperation{"Error: ", FirmwareRule::None, &read_register}(shared.reserved(), 1, 1002),
                   [&](std::exception_ptr e, Result<std::uint16_t> r) {
                     second_ended = true;
                     second_threw = e;
                     if (!e) second = r;
                   });
    if (c.at == GiveUpAt::InLine) {
      // One frame out and one waiter means that the first call is busy with its request while the
      // second has not had its turn.
      ASSERT_TRUE(vexa::test::run_until(io, [&] { return state->frames.size() == 1 && shared.waiting() == 1; }));
      given_up = claim->give_up();
    }
    ASSERT_TRUE(vexa::test::run_until(io, [&] { return first.has_value() && second_ended; }));
    ASSERT_TRUE(first->has_value()) << first->error().message;
    EXPECT_EQ(**first, 3);

    // give_up() reports whether it came in time, and both answers are accepted below. An empty
    // value means that it was not called at all, which would leave the case without any meaning.
    ASSERT_TRUE(given_up.has_value()) << "the give-up never came";
    vexa::test::expect_either(c, *given_up, state->frames.size() == 2, second_threw);
    if (*given_up) {
      EXPECT_EQ(state->frames.size(), 1U) << "nothing of the given-up call reaches the line";
      // Counts bytes as well as frames, so a piece of the second frame is noticed even if it does
      // not make up a frame of its own.
      EXPECT_EQ(state->bytes_written, state->frames.front().size());
    } else {
      ASSERT_EQ(state->frames.size(), 2U) << "a begun call's frame goes out";
      EXPECT_EQ(state->frames[1], vexa::modbus::encode_request(1, vexa::modbus::Request::read_holding(1002, 1)))
          << "whole";
      ASSERT_TRUE(second.has_value());
      ASSERT_TRUE(second->has_value()) << second->error().message;
      EXPECT_EQ(**second, 7);
    }
  };
  for (const auto& c : vexa::test::kGiveUpMoments) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

TEST_F(OperationFrameTest, TheContextLivesAsLongAsItsLastHolder) {
  std::vector<int> order;
  // The operation takes its own share of the context when it is built, before it runs, which makes
  // two holders: the fixture and the operation.
  auto op = HandOperation{"Error: ", FirmwareRule::None, &hold}(shared, &order, 1, 1);
  EXPECT_EQ(shared.use_count(), 2);
  {
    SharedModbusCtx gone = std::move(shared);  // the client object goes away
  }
  // The two holders of the state are the fixture and the port, so a count of 2 proves that the
  // port is still alive although the fixture's handle to the context is gone.
  EXPECT_EQ(state.use_count(), 2) << "the operation still holds the context and its port";
  // The operation is moved in, so its share of the context ends with the run. Were it still held
  // by op, the port would survive and the last count would stay at 2.
  auto result = vexa::test::run(io, std::move(op));
  EXPECT_TRUE(result);
  EXPECT_EQ(state.use_count(), 1) << "the last holder drops the port";
}

}  // namespace
