// The command-frame upgrade end to end through start_dfu: the frames on the wire, the states and
// progress reported, how it ends on every failure, and replies cut up or joined on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/upgrade/driver.hpp"
#include "orvik_upgrade_support.hpp"
#include "test_hex.hpp"

namespace {

using vexa::log::Level;
using vexa::orvik::DfuState;
using vexa::test::Bytes;
using vexa::test::dfu_frame;
using vexa::test::hex;
namespace test = vexa::test;

using namespace vexa::test::dfu_states;

class CommandFrameUpgrade : public test::DfuFixture {
 protected:
  CommandFrameUpgrade() { hand.attach(*link); }

  // Runs a whole upgrade of `image` and checks what every upgrade leaves behind: the hand
  // switched over Modbus once, the port reopened at 460800 and closed again, the task gone.
  void upgrade(const Bytes& image) {
    new_client();
    auto started = start(request(test::write_file(port_name, image)));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(ota_writes(), 1u);
    EXPECT_TRUE(modbus_state->closed);
    EXPECT_EQ(link->baudrate, 460800u);
    EXPECT_EQ(opened_name, port_name);
    EXPECT_FALSE(link->open);
    EXPECT_FALSE(record()->task_running());
  }

  std::vector<std::uint8_t> command_codes() const {
    std::vector<std::uint8_t> out;
    for (const auto& f : link->written) out.push_back(f[3]);
    return out;
  }

  test::CommandHand hand;
};

TEST_F(CommandFrameUpgrade, SmallestImageGoesThroughTheWholeCourse) {
  const Bytes image = test::pattern(61);
  upgrade(image);
  ASSERT_EQ(link->written.size(), 5u);
  EXPECT_EQ(link->written[0], hex("A5 01 01 F0 97"));
  // Start Upgrade announces 61 bytes, then the guard.
  EXPECT_EQ(Bytes(link->written[1].begin() + 3, link->written[1].begin() + 7), hex("F1 00 00 3D"));
  EXPECT_EQ(hand.guard, hex("5A A5 5A"));
  // Bytes 0 to 59, then the last byte at offset 60.
  EXPECT_EQ(link->written[2].size(), 68u);
  EXPECT_EQ(link->written[3], dfu_frame(1, 0xF2, {0, 0, 60, image[60]}));
  const std::uint32_t crc = vexa::utils::crc32_words(image);
  EXPECT_EQ(link->written[4],
            dfu_frame(1, 0xF3,
                      {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)}));
  EXPECT_EQ(hand.image, image);
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, Completed}));
  EXPECT_EQ(reporter->progress_values, std::vector<float>{1.0f});
  EXPECT_EQ(reporter->order, "sssps");
  EXPECT_EQ(
      records(Level::Info),
      (std::vector<std::string>{"load_dfu_file, file_size: 61", "start_dfu for slave[1]", "enter OTA mode for slave[1]",
                                "Device ID: 0x01, Firmware Version: 1.2.3, Hardware Version: 4.5.6",
                                "Device ID: 0x01, Start Upgrade: 0", "Start Upgrade: success", "Send Transfer Done",
                                "Device ID: 0x01, Transfer Done, status: 0"}));
}

TEST_F(CommandFrameUpgrade, ProgressIsTheShareSentAfterEachPieceButTheFirst) {
  const Bytes image = test::pattern(1000);
  upgrade(image);
  EXPECT_EQ(hand.image, image);
  std::vector<float> expected;
  for (std::uint32_t offset = 60; offset < 1000; offset += 60) {
    expected.push_back(static_cast<float>(std::min<std::uint32_t>(offset + 60, 1000)) / 1000.0f);
  }
  EXPECT_EQ(reporter->progress_values, expected);
  EXPECT_EQ(reporter->states.back(), Completed);
}

// Replies reach the SDK cut up, joined with stray bytes, or interleaved with another slave's:
// the upgrade is the same.
// Each drop is logged with its reason (none for a reply that is only cut up).
TEST_F(CommandFrameUpgrade, RepliesSplitJoinedOrFromAnotherSlaveChangeNothing) {
  struct Case {
    const char* name;
    test::Delivery delivery;
    std::vector<std::string> warnings;  // of the first reply
  };
  const std::vector<Case> cases = {
      {"in two",
       [](const Bytes& r) {
         return std::vector<Bytes>{Bytes(r.begin(), r.begin() + 2), Bytes(r.begin() + 2, r.end())};
       },
       {}},
      {"byte by byte",
       [](const Bytes& r) {
         std::vector<Bytes> out;
         for (auto b : r) out.push_back({b});
         return out;
       },
       {}},
      // A stray start whose length byte (0xA5) promises more than comes: the reply after it wins.
      {"after noise",
       [](const Bytes& r) {
         return std::vector<Bytes>{test::Bytes{0x00, 0xA5, 0x13}, r};
       },
       {"Failed to parse DFU response: Invalid frame header", "Failed to parse DFU response: Length mismatch"}},
      {"joined to noise",
       [](const Bytes& r) {
         Bytes joined{0xFF, 0xA5};
         joined.insert(joined.end(), r.begin(), r.end());
         return std::vector<Bytes>{joined};
       },
       {"Failed to parse DFU response: Invalid frame header", "Failed to parse DFU response: Checksum mismatch"}},
      {"after another slave's reply",
       [](const Bytes& r) {
         Bytes other = r;
         other[1] = 2;
         other.back() = static_cast<std::uint8_t>(other.back() + 1);
         other.insert(other.end(), r.begin(), r.end());
         return std::vector<Bytes>{other};
       },
       {"ignore DFU response from another slave, Device ID: 0x02"}},
  };
  const Bytes image = test::pattern(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    hand = test::CommandHand{};
    hand.delivery = c.delivery;
    hand.attach(*link);
    reporter->states.clear();
    reporter->progress_values.clear();
    vexa::test::log_capture().clear();
    upgrade(image);
    EXPECT_EQ(hand.image, image);
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, Completed}));
    EXPECT_EQ(reporter->progress_values.size(), 3u);
    auto warnings = records(Level::Warn);
    warnings.resize(std::min(warnings.size(), c.warnings.size()));
    EXPECT_EQ(warnings, c.warnings);
    if (c.warnings.empty()) {
      EXPECT_TRUE(records(Level::Warn).empty());
    }
  }
}

TEST_F(CommandFrameUpgrade, RepeatedOffsetsResendAndAnOffsetPastTheEndFinishes) {
  std::vector<std::uint32_t> asked;
  hand.next_offset = [&](std::uint32_t offset, std::size_t length) -> std::uint32_t {
    asked.push_back(offset);
    if (offset == 60 && asked.size() == 2) return 60;  // the piece at 60 once more
    if (offset == 60) return 5000;                     // then past the end
    return offset + static_cast<std::uint32_t>(length);
  };
  upgrade(test::pattern(100));
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 60, 60}));
  EXPECT_EQ(command_codes(), (std::vector<std::uint8_t>{0xF0, 0xF1, 0xF2, 0xF2, 0xF2, 0xF3}));
  EXPECT_EQ(reporter->progress_values, (std::vector<float>{1.0f, 1.0f}));
}

// A hand that keeps sending the transfer back to offset 0 is served from the start again three
// times; a fourth ask ends the upgrade as a refused image does: the hand is told to leave its
// upgrade mode, and the port is free when Aborted is reported.
TEST_F(CommandFrameUpgrade, AHandThatKeepsRefusingIsGivenUp) {
  // Device Info, Start Upgrade, `transfers` times the two pieces of the image, then `last`.
  const auto course = [](int transfers, std::uint8_t last) {
    std::vector<std::uint8_t> out{0xF0, 0xF1};
    out.resize(out.size() + 2 * static_cast<std::size_t>(transfers), 0xF2);
    out.push_back(last);
    return out;
  };
  struct Case {
    const char* name;
    int back_to_start;  // answers to the last piece that ask for offset 0
    std::vector<std::uint8_t> commands;
    DfuState end;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"keeps asking for the start", 99, course(4, 0xF4), Aborted,
       "Transfer not done after 3 fresh starts, DFU aborted"},
      {"asks for the start three times, then takes the image", 3, course(4, 0xF3), Completed, std::nullopt},
  };
  options.silence_limit = std::chrono::milliseconds(50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    hand = test::CommandHand{};
    int sent_back = 0;
    hand.next_offset = [&](std::uint32_t offset, std::size_t length) -> std::uint32_t {
      if (offset == 60 && sent_back < c.back_to_start) {
        ++sent_back;
        return 0;
      }
      return offset + static_cast<std::uint32_t>(length);
    };
    // A hand that is never given up falls silent after a few transfers more than these take.
    hand.answers_left = 20;
    hand.attach(*link);
    reporter->states.clear();
    std::optional<bool> open_at_the_end;
    reporter->on_state = [&](DfuState state) {
      if (state == Completed || state == Aborted) open_at_the_end = link->open;
    };
    vexa::test::log_capture().clear();
    upgrade(test::pattern(100));
    EXPECT_EQ(command_codes(), c.commands);
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, c.end}));
    EXPECT_EQ(open_at_the_end, std::optional<bool>(false));
    EXPECT_EQ(records(Level::Error), c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
  }
}

TEST_F(CommandFrameUpgrade, RefusedStartUpgradeExitsAndEndsAborted) {
  for (std::uint8_t status : {1, 2}) {
    SCOPED_TRACE(int(status));
    *link = test::LinkState{};
    hand = test::CommandHand{};
    hand.start_status = status;
    hand.attach(*link);
    reporter->states.clear();
    vexa::test::log_capture().clear();
    upgrade(test::pattern(70));
    EXPECT_EQ(command_codes(), (std::vector<std::uint8_t>{0xF0, 0xF1, 0xF4}));
    EXPECT_EQ(link->written.back(), hex("A5 01 02 F4 04 A0"));
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Aborted}));
    const auto info = records(Level::Info);
    const std::string why = status == 1 ? "Start Upgrade: pwd error" : "Start Upgrade: failed, status: 2";
    EXPECT_NE(std::find(info.begin(), info.end(), why), info.end());
    EXPECT_EQ(info.back(), "Device ID: 0x01, Exit Upgrade: 0");
  }
}

TEST_F(CommandFrameUpgrade, TransferDoneRefusedIsAbortedNotCompleted) {
  hand.done_status = 3;
  upgrade(test::pattern(100));
  EXPECT_EQ(command_codes().back(), 0xF4);
  EXPECT_EQ(reporter->states.back(), Aborted);
  EXPECT_EQ(std::count(reporter->states.begin(), reporter->states.end(), Completed), 0);
}

// Every way the hand or the port can fail after the start ends the upgrade Aborted, tells the
// hand to leave its upgrade mode, and frees the port.
TEST_F(CommandFrameUpgrade, FailuresOnTheWayEndAborted) {
  struct Case {
    const char* name;
    std::function<void(test::LinkState&, test::CommandHand&)> arrange;
    const char* error_record;
  };
  const std::vector<Case> cases = {
      {"silent hand", [](auto&, auto& h) { h.answers_left = 3; },
       "no response from slave[1] within 50 ms, DFU aborted"},
      {"end of stream",
       [](auto& l, auto& h) {
         h.answers_left = 3;
         l.end_of_stream = true;
       },
       "serial port closed, DFU aborted"},
      {"read error",
       [](auto& l, auto& h) {
         h.answers_left = 3;
         l.read_error = asio::error::connection_reset;
       },
       "failed to read from serial port: "},
      {"write error", [](auto& l, auto&) { l.fail_write = 3; }, "Failed to write to serial port: "},
  };
  options.silence_limit = std::chrono::milliseconds(50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    hand = test::CommandHand{};
    hand.attach(*link);
    c.arrange(*link, hand);
    reporter->states.clear();
    vexa::test::log_capture().clear();
    upgrade(test::pattern(300));
    EXPECT_EQ(reporter->states.back(), Aborted);
    EXPECT_EQ(hand.commands.back()[3], link->fail_write ? 0xF2 : 0xF4);
    const auto errors = records(Level::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind(c.error_record, 0), 0u) << errors.front();
  }
}

TEST_F(CommandFrameUpgrade, AStartIsRefusedWhileAnUpgradeRunsAndAcceptedAfterItEnds) {
  // The hand answers Device Info only, so the upgrade stays in Starting until stopped.
  hand.answers_left = 0;
  const std::string path = test::write_file(port_name, test::pattern(100));
  vexa::Result<void> first, second;
  bool first_done = false, second_done = false;
  asio::co_spawn(io, vexa::orvik::start_dfu_async(shared, request(path), options), [&](auto, auto r) {
    first = r;
    first_done = true;
  });
  ASSERT_TRUE(run_until([&] { return first_done; }));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(record()->task_running());

  // A second client's context on the same port (the first one's is closed now).
  auto other_state = std::make_shared<test::ScriptedPort::State>();
  other_state->holding[900] = 0;
  vexa::modbus::SharedModbusCtx other(vexa::modbus::make_modbus_ctx(
      port_name, std::make_unique<test::ScriptedPort>(io.get_executor(), other_state), 1));
  asio::co_spawn(io, vexa::orvik::start_dfu_async(other, request(path), options), [&](auto, auto r) {
    second = r;
    second_done = true;
  });
  ASSERT_TRUE(run_until([&] { return second_done; }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Error starting DFU: dfu is not available");
  EXPECT_TRUE(other_state->seen.empty());
  EXPECT_EQ(records(Level::Warn).back(), "start_dfu, while dfu is not available for slave[1], state: Starting");

  record()->stop();
  ASSERT_TRUE(run_until([&] { return !record()->task_running(); }));
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Aborted}));

  // After Aborted, and after Completed, a new start is accepted.
  *link = test::LinkState{};
  hand = test::CommandHand{};
  hand.attach(*link);
  auto again = test::run(io, vexa::orvik::start_dfu_async(other, request(path), options));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(reporter->states.back(), Completed);
  auto third_state = std::make_shared<test::ScriptedPort::State>();
  third_state->holding[900] = 0;
  vexa::modbus::SharedModbusCtx third(vexa::modbus::make_modbus_ctx(
      port_name, std::make_unique<test::ScriptedPort>(io.get_executor(), third_state), 1));
  *link = test::LinkState{};
  hand = test::CommandHand{};
  hand.attach(*link);
  auto after_completed = test::run(io, vexa::orvik::start_dfu_async(third, request(path), options));
  ASSERT_TRUE(after_completed) << after_completed.error().message;
  EXPECT_EQ(reporter->states.back(), Completed);
}

}  // namespace
