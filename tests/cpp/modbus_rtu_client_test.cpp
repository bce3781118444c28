#include "modbus/rtu_client.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include "modbus_test_support.hpp"

namespace {

using vexa::modbus::ClientErrorKind;
using vexa::modbus::ExceptionCode;
using vexa::modbus::Request;
using vexa::test::Behavior;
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
      {1, "IllegalFunction"},     {2, "IllegalDataAddress"},   {3, "IllegalDataValue"},
      {4, "ServerDeviceFailure"}, {5, "Acknowledge"},          {6, "ServerDeviceBusy"},
      {8, "MemoryParityError"},   {10, "GatewayPathUnavailable"}, {11, "GatewayTargetDevice"},
      {0, "Custom(0)"},           {7, "Custom(7)"},            {9, "Custom(9)"},
      {12, "Custom(12)"},         {255, "Custom(255)"},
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
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto&&...) {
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

bool is_operation_aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  }
  return false;
}

TEST_F(RtuClientTest, CancelledMidFrameStillWritesTheWholeFrame) {
  state->write_pause = std::chrono::milliseconds(200);
  auto ended = cancel_when(io, client->read_input_registers(10, 2), [&] { return state->bytes_written > 0; });
  EXPECT_TRUE(is_operation_aborted(ended));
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
  EXPECT_TRUE(is_operation_aborted(ended));
  auto read = vexa::test::run(io, client->read_input_registers(10, 2));
  ASSERT_TRUE(read && *read);
}

}  // namespace
