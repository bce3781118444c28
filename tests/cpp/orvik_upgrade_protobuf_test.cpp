// The protobuf upgrade end to end through start_dfu: the requests, the pieces at the offsets the
// hand asks for, the states and progress, and how it ends when the hand goes astray.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/upgrade/driver.hpp"
#include "orvik_upgrade_support.hpp"

namespace {

using vexa::log::Level;
using vexa::orvik::DfuState;
using vexa::orvik_proto::OtaCmd;
using Status = vexa::orvik_proto::OtaCmdStatus;
using vexa::test::Bytes;
using vexa::test::ProtobufHand;
namespace test = vexa::test;

using namespace vexa::test::dfu_states;

// Each test scripts the hand first and then calls upgrade(), which runs the whole exchange. What
// the hand received, what the reporter heard and what was logged are compared afterwards. The
// firmware type is set through a free function and not on the client, so it has to be in place
// before the start.
class ProtobufUpgrade : public test::DfuFixture {
 protected:
  ProtobufUpgrade() {
    vexa::orvik::set_fw_type(vexa::orvik::OrvikFirmwareType::V1Standard);
    hand.attach(*link);
  }

  // Returns once the upgrade is over, whether it ended Completed or Aborted: start() succeeds in
  // both cases, so callers must look at the reporter's last state to tell them apart. The checks
  // here hold for both ends. A failed ASSERT_TRUE leaves only this helper, and the calling test
  // goes on to its own checks.
  void upgrade(const Bytes& file) {
    new_client();
    auto started = start(request(test::write_file(port_name, file)));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(ota_writes(), 1u);
    EXPECT_EQ(link->baudrate, 115200u);
    EXPECT_FALSE(link->open);
    EXPECT_FALSE(record()->task_running());
  }

  // Offsets in the order they were sent, repeats included, so a piece served twice shows up twice.
  std::vector<std::uint32_t> data_offsets() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : hand.requests) {
      if (r.cmd_code == OtaCmd::OtacmdSendFwData) out.push_back(r.firmware_data->offset);
    }
    return out;
  }

  ProtobufHand hand;
};

TEST_F(ProtobufUpgrade, ImageIsServedInPiecesOf499AtTheHandsOffsets) {
  // With pieces of 499, 1000 bytes go out as 0 to 498, 499 to 997 and a last piece of 2 bytes at
  // 998. Together with the enter and information requests that makes five.
  const Bytes image = test::pattern(1000);
  upgrade(test::with_trailer(image, 0x0203));
  ASSERT_EQ(hand.requests.size(), 5u);
  EXPECT_EQ(hand.requests[0].cmd_code, OtaCmd::OtacmdEnterOta);
  EXPECT_EQ(hand.requests[1].cmd_code, OtaCmd::OtacmdSendFwInfo);
  EXPECT_EQ(hand.info.ota_version, 0x0203u);
  // The size and the CRC are those of the image alone; the trailer appended to the file is neither
  // counted nor sent.
  EXPECT_EQ(hand.info.image_size, 1000u);
  EXPECT_EQ(hand.info.crc32, vexa::utils::crc32_words(image));
  EXPECT_EQ(data_offsets(), (std::vector<std::uint32_t>{0, 499, 998}));
  EXPECT_EQ(hand.requests.back().firmware_data->data.size(), 2u);
  EXPECT_EQ(hand.image, image);
  // Slave 1 is below 10: every request goes to the motor board.
  EXPECT_EQ(hand.destinations, (std::vector<std::uint8_t>(5, 2)));
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, Completed}));
  // Progress is not told for every piece: 499 of 1000 has no value here, only 998 of 1000 and the
  // end.
  EXPECT_EQ(reporter->progress_values, (std::vector<float>{998.0f / 1000.0f, 1.0f}));
  const auto info = records(Level::Info);
  for (const char* text :
       {"wait for device to enter OTA mode", "Device entered OTA prep mode", "Device entered OTA mode",
        "Device validated FW info", "Device validated FW info, send data, offset: 0", "OTA finished"}) {
    EXPECT_NE(std::find(info.begin(), info.end(), text), info.end()) << text;
  }
}

TEST_F(ProtobufUpgrade, AHandThatGoesAstrayEndsTheUpgradeAborted) {
  struct Case {
    const char* name;
    // Returning nullopt, or having no function at all, leaves the request to the hand's ordinary
    // answer.
    std::function<std::optional<std::vector<ProtobufHand::Resp>>(const vexa::orvik_proto::OtaOpReq&)> answer;
    // How many requests the hand answers before it falls silent. With 3 it answers enter,
    // information and the piece at 0, so the piece at 499 gets no reply; 99 is more than these
    // cases use up.
    std::size_t answers;
    std::pair<Level, const char*> record;
  };
  const auto data = [](std::uint32_t next) -> std::optional<std::vector<ProtobufHand::Resp>> {
    return std::vector{ProtobufHand::resp(OtaCmd::OtacmdSendFwData, Status::OkFwDataAccepted, next)};
  };
  const std::vector<Case> cases = {
      {"offset past the end",
       [&](const auto& r) { return r.cmd_code == OtaCmd::OtacmdSendFwData ? data(5000) : std::nullopt; },
       99,
       {Level::Warn, "OTA offset exceeds file size, offset: 5000"}},
      {"unknown command",
       [](const auto& r) -> std::optional<std::vector<ProtobufHand::Resp>> {
         if (r.cmd_code != OtaCmd::OtacmdSendFwData) return std::nullopt;
         // The status and the offset 499 are what a good answer would carry, so the command code
         // alone must end the upgrade.
         return std::vector{ProtobufHand::resp(static_cast<OtaCmd>(5), Status::OkFwDataAccepted, 499)};
       },
       99,
       {Level::Error, "unknown OTA cmd_code: 5, DFU aborted"}},
      {"silent after the first piece",
       nullptr,
       3,
       {Level::Error, "no response from slave[1] within 50 ms, DFU aborted"}},
  };
  // The expected silence message quotes this limit, so the two have to change together.
  options.silence_limit = std::chrono::milliseconds(50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    // Link and hand are both replaced so that requests and counts of the previous case do not
    // reach the checks. The hand is attached only after that, to the new link state.
    hand = ProtobufHand{};
    hand.override_answer = c.answer;
    hand.answers_left = c.answers;
    hand.attach(*link);
    reporter->states.clear();
    vexa::test::log_capture().clear();
    upgrade(test::with_trailer(test::pattern(1000), 1));
    // The transfer had begun in all three cases, so the failure is told by the state and the log,
    // not by the result of start().
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, Aborted}));
    const auto logged = records(c.record.first);
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.record.second), logged.end());
  }
}

TEST_F(ProtobufUpgrade, ErrorStatusesAreLoggedAndTheHandsOffsetIsServed) {
  int data_answers = 0;
  hand.override_answer = [&](const vexa::orvik_proto::OtaOpReq& r) -> std::optional<std::vector<ProtobufHand::Resp>> {
    if (r.cmd_code == OtaCmd::OtacmdEnterOta) {
      // A second "started" arrives once the transfer runs: it is only logged.
      return std::vector{ProtobufHand::resp(OtaCmd::OtacmdEnterOta, Status::OkOtaStarted)};
    }
    // This condition counts every data request, even when it comes out false, and the next one
    // reads the count. The first piece gets three answers: a stray "started", the ordinary one
    // asking for 499, and a reboot answer with an error status. None of them may disturb the
    // transfer.
    if (r.cmd_code == OtaCmd::OtacmdSendFwData && ++data_answers == 1) {
      auto answers = hand.answer(r);
      answers.insert(answers.begin(), ProtobufHand::resp(OtaCmd::OtacmdEnterOta, Status::OkOtaStarted));
      answers.push_back(ProtobufHand::resp(OtaCmd::OtacmdSysReboot, Status::ErrStep));
      return answers;
    }
    if (r.cmd_code == OtaCmd::OtacmdSendFwData && data_answers == 2) {
      // The hand wants the piece at 499 again.
      hand.answer(r);
      return std::vector{ProtobufHand::resp(OtaCmd::OtacmdSendFwData, Status::ErrFwDataOffset, 499)};
    }
    return std::nullopt;
  };
  upgrade(test::with_trailer(test::pattern(1200), 1));
  // The second request, at 499, is answered with 499 again, so that piece is repeated before the
  // last one at 998. An error status that names an offset does not end the upgrade.
  EXPECT_EQ(data_offsets(), (std::vector<std::uint32_t>{0, 499, 499, 998}));
  EXPECT_EQ(reporter->states.back(), Completed);
  const auto warn = records(Level::Warn);
  EXPECT_NE(std::find(warn.begin(), warn.end(), "Device entered OTA mode, while dfu_state: Transfer"), warn.end());
  const auto info = records(Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Device send FW data, cmd_status, 10"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "OTA response, cmd_code: 7"), info.end());
}

// A hand that refuses the image sends the transfer back to offset 0. It is served from the start
// again three times; a fourth ask ends the upgrade, as does a hand that has the upgrade disabled,
// and either way the port is free when Aborted is reported.
TEST_F(ProtobufUpgrade, AHandThatKeepsRefusingIsGivenUp) {
  using Answers = std::optional<std::vector<ProtobufHand::Resp>>;
  // 600 bytes make two pieces, at 0 and 499, so the answer to the piece at 499 is the hand's
  // verdict on the image.
  const Bytes image = test::pattern(600);
  const Bytes good = test::with_trailer(image, 1);
  Bytes damaged = good;
  damaged[10] ^= 0x01;  // after the trailer's CRC was taken: the hand's check fails every time
  int refused = 0;
  // The answer to the last piece, for the first `times` transfers: `status`, asking for `next`.
  const auto refuse = [&](int times, Status status, std::optional<std::uint32_t> next) {
    // The count is shared by reference, while the other values are copied because they must
    // outlive the call to refuse(). The order of the conditions matters: only a last piece raises
    // the count. With times = 3, counts 0, 1 and 2 are refused and the fourth transfer gets the
    // ordinary answer.
    return [&refused, times, status, next](const vexa::orvik_proto::OtaOpReq& r) -> Answers {
      if (r.cmd_code != OtaCmd::OtacmdSendFwData || r.firmware_data->offset != 499 || refused++ >= times) {
        return std::nullopt;
      }
      return std::vector{ProtobufHand::resp(OtaCmd::OtacmdSendFwData, status, next)};
    };
  };
  // The offsets of n full transfers of the 600-byte image.
  const auto transfers = [](int n) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(0);
      out.push_back(499);
    }
    return out;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::function<Answers(const vexa::orvik_proto::OtaOpReq&)> answer;
    std::vector<std::uint32_t> offsets;
    DfuState end;
    std::optional<std::string> error;
  };
  // Three fresh starts after the first transfer allow four in all, so three refusals can still end
  // Completed and a fourth cannot. A refusal without an offset also goes back to 0. The disabled
  // status ends the upgrade at once, even when it comes with an offset to serve.
  const std::vector<Case> cases = {
      {"keeps failing the image's check", damaged, nullptr, transfers(4), Aborted,
       "OTA not finished after 3 fresh starts, last status: ERR_FW_CRC_CHECK, DFU aborted"},
      {"refuses once, then takes the image", good, refuse(1, Status::ErrFwCrcCheck, 0), transfers(2), Completed,
       std::nullopt},
      {"refuses three times without an offset, then takes the image", good,
       refuse(3, Status::ErrOtaTransmitTimeout, std::nullopt), transfers(4), Completed, std::nullopt},
      {"upgrade disabled when the image is judged",
       good,
       refuse(1, Status::FatalOtaDisabled, 0),
       {0, 499},
       Aborted,
       "OTA refused by the device, status: FATAL_OTA_DISABLED, DFU aborted"},
      {"upgrade disabled at the first piece, asking for the next",
       good,
       [](const vexa::orvik_proto::OtaOpReq& r) -> Answers {
         if (r.cmd_code != OtaCmd::OtacmdSendFwData) return std::nullopt;
         return std::vector{ProtobufHand::resp(OtaCmd::OtacmdSendFwData, Status::FatalOtaDisabled, 499)};
       },
       {0},
       Aborted,
       "OTA refused by the device, status: FATAL_OTA_DISABLED, DFU aborted"},
  };
  options.silence_limit = std::chrono::milliseconds(50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *link = test::LinkState{};
    hand = ProtobufHand{};
    hand.override_answer = c.answer;
    // A hand that is never given up falls silent after a few transfers more than these take.
    hand.answers_left = 16;
    hand.attach(*link);
    // Without this the count would carry over: the second case leaves it at 2, and the third would
    // then refuse once instead of three times.
    refused = 0;
    reporter->states.clear();
    std::optional<bool> open_at_the_end;
    // upgrade() looks at the port only after the start has returned; this catches it at the moment
    // the final state is told. The optional stays empty if no final state arrives, which fails the
    // check below as well.
    reporter->on_state = [&](DfuState state) {
      if (state == Completed || state == Aborted) open_at_the_end = link->open;
    };
    vexa::test::log_capture().clear();
    upgrade(c.file);
    // Nothing was sent after the answer that ended it.
    EXPECT_EQ(data_offsets(), c.offsets);
    // The 2 are the enter and information requests, which a fresh start does not repeat.
    EXPECT_EQ(hand.requests.size(), 2 + c.offsets.size());
    EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Transfer, c.end}));
    EXPECT_EQ(open_at_the_end, std::optional<bool>(false));
    const auto errors = records(Level::Error);
    // The whole list is compared, so a second error, or any error in a completed upgrade, fails
    // the case.
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
    if (c.end == Completed) {
      EXPECT_EQ(hand.image, image);
    }
  }
}

TEST_F(ProtobufUpgrade, RefusedFirmwareInformationIsLoggedAsJson) {
  hand.override_answer = [](const vexa::orvik_proto::OtaOpReq& r) -> std::optional<std::vector<ProtobufHand::Resp>> {
    if (r.cmd_code != OtaCmd::OtacmdSendFwInfo) return std::nullopt;
    return std::vector{ProtobufHand::resp(OtaCmd::OtacmdSendFwInfo, Status::ErrFwInfoWrong)};
  };
  options.silence_limit = std::chrono::milliseconds(50);
  upgrade(test::with_trailer(test::pattern(600), 1));
  // Transfer is missing because no piece is sent before the hand has accepted the information.
  EXPECT_EQ(reporter->states, (std::vector<DfuState>{Starting, Started, Aborted}));
  const auto info = records(Level::Info);
  // The entire text is matched: enum values appear by name, and the offset that the answer does
  // not set has no key.
  EXPECT_NE(
      std::find(
          info.begin(), info.end(),
          R"(Device failed to validate FW info, {"cmdCode":"OTACMD_SEND_FW_INFO","cmdStatus":"ERR_FW_INFO_WRONG"})"),
      info.end());
}

}  // namespace
