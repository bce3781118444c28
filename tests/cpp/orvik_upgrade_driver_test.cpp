// The upgrade driver: images refused before the hand is touched, the limits of each procedure,
// failures of the start sequence, records per port, and the wait before reopening the port.
#include "orvik/upgrade/driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/upgrade/image.hpp"
#include "orvik_upgrade_support.hpp"

namespace {

using vexa::log::Level;
using vexa::orvik::DfuState;
using vexa::orvik::OrvikFirmwareType;
using vexa::test::Bytes;
namespace orvik = vexa::orvik;
namespace test = vexa::test;

class DfuDriver : public test::DfuFixture {
 public:
  DfuDriver() { command_hand.attach(*link); }

  // A sparse file of `size` bytes: large sizes cost nothing on disk.
  std::string sized_file(std::uint64_t size) {
    const std::string path = test::temp_path(port_name + std::to_string(size));
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, size);
    return path;
  }

  // The hand saw no Modbus request, nothing was reported and the record is untouched.
  void expect_no_trace() {
    EXPECT_TRUE(modbus_state->seen.empty());
    EXPECT_TRUE(reporter->states.empty());
    EXPECT_EQ(link->opened, 0u);
    EXPECT_EQ(record()->state(), DfuState::Idle);
  }

  test::CommandHand command_hand;
};

TEST_F(DfuDriver, BadImagesAreRefusedBeforeAnyRegisterWrite) {
  struct Case {
    const char* name;
    OrvikFirmwareType fw;
    std::function<std::string(DfuDriver&)> path;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty path", OrvikFirmwareType::V2Standard, [](auto&) { return std::string(); }, "file path is empty"},
      {"missing file", OrvikFirmwareType::V2Standard, [](auto&) { return test::temp_path("does-not-exist"); },
       "file not exists"},
      {"60 bytes, command frames", OrvikFirmwareType::V2Standard, [](auto& t) { return t.sized_file(60); },
       "File size too small"},
      {"16 MiB, command frames", OrvikFirmwareType::V2Standard, [](auto& t) { return t.sized_file(1u << 24); },
       "File size too large"},
      {"512 bytes, protobuf", OrvikFirmwareType::V1Touch, [](auto& t) { return t.sized_file(512); },
       "File size too small"},
      {"trailer beyond the file", OrvikFirmwareType::V1Standard,
       [](auto& t) { return test::write_file(t.port_name + "big", test::with_trailer(test::pattern(600), 1, 621)); },
       "image size in trailer (621) exceeds file size (620)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvik::set_fw_type(c.fw);
    auto started = start(request(c.path(*this)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, std::string("Error starting DFU: ") + c.error);
    expect_no_trace();
    EXPECT_EQ(vexa::test::log_capture().messages(Level::Info, vexa::log_target::kHandClient).back(),
              started.error().message);
  }
}

TEST_F(DfuDriver, SizeLimitsOfEachProcedureAreInclusiveWhereTheyAccept) {
  // Accepted sizes start an upgrade; the hand refuses Start Upgrade, so none transfers much.
  command_hand.start_status = 2;
  for (std::uint64_t size : {std::uint64_t{61}, (std::uint64_t{1} << 24) - 1}) {
    SCOPED_TRACE(size);
    new_client();
    auto started = start(request(sized_file(size)));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(test::be24(command_hand.commands[1], 4), size);
    EXPECT_EQ(reporter->states.back(), DfuState::Aborted);
    command_hand.commands.clear();
  }
  // 513 bytes with a trailer that names the 493 bytes before it.
  orvik::set_fw_type(OrvikFirmwareType::V1Touch);
  test::ProtobufHand hand;
  hand.attach(*link);
  new_client();
  const Bytes image = test::pattern(493);
  auto started = start(request(test::write_file(port_name, test::with_trailer(image, 1))));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(hand.image, image);
  EXPECT_EQ(reporter->states.back(), DfuState::Completed);
}

TEST_F(DfuDriver, FailuresOfTheStartSequenceAreErrorsAndEndAborted) {
  const std::string path = test::write_file(port_name, test::pattern(100));
  struct Case {
    const char* name;
    std::function<void(DfuDriver&)> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"port does not open", [](auto& t) { t.open_error = "could not open mem: busy"; }, "could not open mem: busy"},
      {"first frame cannot be written", [](auto& t) { t.link->fail_write = 0; },
       "Failed to write to serial port: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    command_hand.attach(*link);
    open_error.reset();
    c.arrange(*this);
    new_client();
    reporter->states.clear();
    auto started = start(request(path));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, std::string("Error starting DFU: ") + c.error);
    EXPECT_EQ(ota_writes(), 1u);
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    EXPECT_FALSE(link->open);
  }
  // A client whose context is closed fails at the register write.
  reporter->states.clear();
  auto again = start(request(path));
  ASSERT_FALSE(again);
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
}

TEST_F(DfuDriver, FirstGenerationProtobufFirmwareBreaksDownAfterStartingAndEndsAborted) {
  orvik::set_fw_type(OrvikFirmwareType::RS485Protobuf);
  const std::string path = test::write_file(port_name, test::with_trailer(test::pattern(600), 1));
  try {
    start(request(path));
    ADD_FAILURE() << "no breakdown";
  } catch (const vexa::Breakdown& b) {
    EXPECT_STREQ(b.what(), "assertion failed: Self::is_modbus()");
  }
  EXPECT_TRUE(modbus_state->seen.empty());
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
}

TEST_F(DfuDriver, SameSlaveOnTwoPortsHasTwoRecords) {
  auto a = orvik::get_or_create_device(port_name + "-a", 1);
  auto b = orvik::get_or_create_device(port_name + "-b", 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, orvik::get_or_create_device(port_name + "-a", 1));
  EXPECT_NE(a, orvik::get_or_create_device(port_name + "-a", 2));
  ASSERT_TRUE(a->try_start(nullptr));
  EXPECT_TRUE(b->try_start(nullptr));
  EXPECT_FALSE(a->try_start(nullptr));
  a->set_state(DfuState::Completed);
  b->set_state(DfuState::Aborted);
}

// An upgrade's reporter stays while the upgrade runs and goes once it ended, after the last state
// reached it: it may hold the callables that keep the client's owner alive.
TEST_F(DfuDriver, TheReporterIsLetGoOnceTheUpgradeEnded) {
  struct Case {
    std::vector<DfuState> states;
    bool kept;
  };
  const Case cases[] = {
      {{DfuState::Started, DfuState::Transfer}, true},
      {{DfuState::Started, DfuState::Transfer, DfuState::Completed}, false},
      {{DfuState::Aborted}, false},
      {{DfuState::Started, DfuState::Aborted}, false},
  };
  std::uint8_t slave = 40;
  for (const Case& c : cases) {
    auto record = orvik::get_or_create_device(port_name, ++slave);
    auto recorder = std::make_shared<test::RecordingReporter>();
    std::weak_ptr<test::RecordingReporter> held = recorder;
    ASSERT_TRUE(record->try_start(recorder));
    recorder.reset();
    for (DfuState state : c.states) record->set_state(state);
    EXPECT_EQ(!held.expired(), c.kept) << "after " << c.states.size() << " states, last "
                                       << static_cast<int>(c.states.back());
    if (auto still = held.lock()) {
      EXPECT_EQ(still->states.back(), c.states.back());
      record->set_state(DfuState::Aborted);
    }
  }
}

// The final state still reaches the reporter that is let go with it.
TEST_F(DfuDriver, TheFinalStateReachesTheReporterBeforeItGoes) {
  auto record = orvik::get_or_create_device(port_name, 60);
  std::vector<DfuState> heard;
  auto recorder = std::make_shared<test::RecordingReporter>();
  recorder->on_state = [&heard](DfuState s) { heard.push_back(s); };
  ASSERT_TRUE(record->try_start(std::move(recorder)));
  record->set_state(DfuState::Completed);
  EXPECT_EQ(heard, (std::vector<DfuState>{DfuState::Starting, DfuState::Completed}));
}

TEST_F(DfuDriver, WaitIsClampedAndACancelledWaitEndsAborted) {
  const auto max = orvik::clamp_wait(UINT64_MAX);
  EXPECT_EQ(orvik::clamp_wait(7), std::chrono::seconds(7));
  EXPECT_GT(max, std::chrono::hours(24 * 365 * 100));
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch(), std::chrono::steady_clock::duration::max() - max);

  // A first-generation start that waits "for ever" before reopening the port, then is cancelled.
  orvik::set_fw_type(OrvikFirmwareType::V1Standard);
  const std::string path = test::write_file(port_name, test::with_trailer(test::pattern(600), 1));
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, orvik::start_dfu_async(shared, request(path, 1, UINT64_MAX), options),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   error = e;
                   done = true;
                 }));
  ASSERT_TRUE(run_until([&] { return modbus_state->closed; }));
  EXPECT_EQ(reporter->states, std::vector<DfuState>{DfuState::Starting});
  cancel.emit(asio::cancellation_type::all);
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_TRUE(error);
  EXPECT_EQ(link->opened, 0u);
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
}

// However a start ends before it hands the hand to its upgrade, given up while the enter-upgrade
// write waits for its answer included, the client's port is let go before Aborted is told: the
// hand may be in its upgrade mode, and a client opened next must find the port free.
TEST_F(DfuDriver, AStartThatEndsBeforeItsUpgradeRunsLetsTheClientsPortGoBeforeAborted) {
  struct Case {
    const char* name;
    OrvikFirmwareType fw;
    std::function<void(DfuDriver&)> arrange;
    bool given_up;  // while the enter-upgrade write waits for its answer
  };
  const std::vector<Case> cases = {
      {"given up, command frames", OrvikFirmwareType::V2Standard,
       [](auto& t) { t.modbus_state->script.push_back(test::Behavior{test::Behavior::Kind::Silent}); }, true},
      {"given up, protobuf", OrvikFirmwareType::V1Standard,
       [](auto& t) { t.modbus_state->script.push_back(test::Behavior{test::Behavior::Kind::Silent}); }, true},
      {"the write fails", OrvikFirmwareType::V2Standard,
       [](auto& t) { t.modbus_state->script.push_back(test::Behavior::write_error()); }, false},
      {"breakdown before the write", OrvikFirmwareType::RS485Protobuf, [](auto&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvik::set_fw_type(c.fw);
    const std::string path = c.fw == OrvikFirmwareType::V2Standard
                                 ? test::write_file(port_name, test::pattern(100))
                                 : test::write_file(port_name, test::with_trailer(test::pattern(600), 1));
    new_client();
    c.arrange(*this);
    reporter->states.clear();
    bool closed_when_aborted = false;
    reporter->on_state = [&](DfuState s) {
      if (s == DfuState::Aborted) closed_when_aborted = modbus_state->closed;
    };
    auto r = request(path);
    r.given_up = std::make_shared<vexa::utils::CallOffMark>();
    auto start = orvik::start_dfu_give_up(shared, std::move(r), options);
    asio::cancellation_signal cancel;
    bool done = false;
    asio::co_spawn(io, std::move(start.operation),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { done = true; }));
    if (c.given_up) {
      ASSERT_TRUE(run_until([&] { return ota_writes() == 1; }));
      // As the bridge gives a call up: the mark and the undo's place first, then the cancellation.
      start.call_off();
      cancel.emit(asio::cancellation_type::all);
    }
    ASSERT_TRUE(run_until([&] { return done; }));
    io.restart();
    io.run();  // the give-up's undo, at its place after the start
    EXPECT_TRUE(modbus_state->closed);
    EXPECT_TRUE(closed_when_aborted);
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{DfuState::Starting, DfuState::Aborted}));
    EXPECT_EQ(link->opened, 0u);
    reporter->on_state = nullptr;
  }
}

TEST(DfuImage, CommandFrameImageCarriesItsCrcAndProtobufItsTrailer) {
  const Bytes image = test::pattern(61);
  auto frames = orvik::load_dfu_file(test::write_file("crc", image), orvik::DfuProcedure::CommandFrames);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->bytes, image);
  EXPECT_EQ(frames->crc32, vexa::utils::crc32_words(image));

  const Bytes body = test::pattern(700);
  auto proto = orvik::load_dfu_file(test::write_file("trailer", test::with_trailer(body, 0x1234, 650)),
                                    orvik::DfuProcedure::Protobuf);
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->bytes, Bytes(body.begin(), body.begin() + 650));
  EXPECT_EQ(proto->ota_version, 0x1234);
  EXPECT_EQ(proto->crc32, vexa::utils::crc32_words(body));
}

}  // namespace
