// The command-frame procedure: Device Info, Start Upgrade, Transfer Data at the offsets the hand
// asks for (back to the start a few times at most), Transfer Done with the image CRC, and the
// hand's verdict.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvik/upgrade/procedures.hpp"
#include "orvik/upgrade/response.hpp"
#include "proto/orvik/upgrade_cmd_builder.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

namespace cmd = proto::orvik;

// Frames are built into named locals before they are awaited on, and results are awaited apart
// from the tests that read them: GCC 12 mishandles temporaries that live across a co_await.

std::string device_id(std::uint8_t slave) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", slave);
  return "Device ID: " + std::string(text);
}

void log_info(const std::string& text) { VEXA_LOG(log::Level::Info, log_target::kDeviceOta, text); }

// What handling one response leaves: the upgrade goes on, or ends in this state.
using Step = std::optional<DfuState>;
constexpr Step kGoOn = std::nullopt;

// Tells the hand to leave its upgrade mode and gives the upgrade up; the hand's answer is not
// awaited.
asio::awaitable<Step> give_up(DfuSession& s) {
  // Its failure is logged; the upgrade is given up either way.
  const auto exit = cmd::dfu_cmd_exit_upgrade(s.slave_id(), kExitAbortCode);
  (void)co_await s.write_frame(exit);
  co_return DfuState::Aborted;
}

// Writes `frame`; a failed write gives the upgrade up.
asio::awaitable<Step> send(DfuSession& s, const std::vector<std::uint8_t>& frame) {
  auto written = co_await s.write_frame(frame);
  if (written) co_return kGoOn;
  co_return co_await give_up(s);
}

// Sends the piece at `offset`, unless it is one fresh start too many.
asio::awaitable<Step> send_piece(DfuSession& s, DfuFreshStarts& starts, std::uint32_t offset, std::uint32_t length) {
  if (offset == 0 && !starts.allow()) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta,
             "Transfer not done after " + std::to_string(kDfuFreshStarts) + " fresh starts, DFU aborted");
    co_return co_await give_up(s);
  }
  const auto piece = std::span(s.image().bytes).subspan(offset, length);
  // A piece of at most 60 bytes always fits a frame.
  const auto frame = *cmd::dfu_cmd_transfer_data(s.slave_id(), offset, piece);
  co_return co_await send(s, frame);
}

asio::awaitable<Step> on_device_info(DfuSession& s, const DeviceInfoResp& r) {
  log_info(device_id(r.slave_id) + ", Firmware Version: " + r.firmware_version +
           ", Hardware Version: " + r.hardware_version);
  s.record().set_state(DfuState::Starting);
  const auto frame =
      *cmd::build_dfu_cmd({cmd::kDfuStartUpgrade, cmd::start_upgrade_data(s.image().size())}, s.slave_id());
  co_return co_await send(s, frame);
}

asio::awaitable<Step> on_start_upgrade(DfuSession& s, DfuFreshStarts& starts, const StartUpgradeResp& r) {
  log_info(device_id(r.slave_id) + ", Start Upgrade: " + std::to_string(r.status));
  if (r.status == 0) {
    log_info("Start Upgrade: success");
    s.record().set_state(DfuState::Started);
    co_return co_await send_piece(s, starts, 0, std::min<std::uint32_t>(cmd::kDfuChunkLen, s.image().size()));
  }
  log_info(r.status == 1 ? std::string("Start Upgrade: pwd error")
                         : "Start Upgrade: failed, status: " + std::to_string(r.status));
  // The hand's answer to the Exit Upgrade ends the upgrade Aborted.
  const auto exit = cmd::dfu_cmd_exit_upgrade(s.slave_id(), kExitAbortCode);
  co_return co_await send(s, exit);
}

asio::awaitable<Step> on_transfer_data(DfuSession& s, DfuFreshStarts& starts, const TransferDataResp& r) {
  VEXA_LOG(log::Level::Debug, log_target::kDeviceOta,
           device_id(r.slave_id) + ", Transfer Data: " + std::to_string(r.offset));
  const std::uint32_t size = s.image().size();
  if (r.offset >= size) {
    log_info("Send Transfer Done");
    const auto done = cmd::dfu_cmd_transfer_done(s.slave_id(), s.image().crc32);
    co_return co_await send(s, done);
  }
  const std::uint32_t length = std::min<std::uint32_t>(cmd::kDfuChunkLen, size - r.offset);
  Step step = co_await send_piece(s, starts, r.offset, length);
  if (step) co_return step;
  s.record().set_state(DfuState::Transfer);
  s.record().report_progress(static_cast<float>(r.offset + length) / static_cast<float>(size));
  co_return kGoOn;
}

asio::awaitable<Step> on_transfer_done(DfuSession& s, const TransferDoneResp& r) {
  log_info(device_id(r.slave_id) + ", Transfer Done, status: " + std::to_string(r.status));
  if (r.status == 0) co_return DfuState::Completed;
  // The hand refused the image (its CRC, most likely): that upgrade failed.
  co_return co_await give_up(s);
}

asio::awaitable<Step> on_exit_upgrade(DfuSession&, const ExitUpgradeResp& r) {
  log_info(device_id(r.slave_id) + ", Exit Upgrade: " + std::to_string(r.status));
  co_return DfuState::Aborted;
}

asio::awaitable<Step> handle(DfuSession& s, DfuFreshStarts& starts, const DfuResponse& response) {
  switch (response.index()) {
    case 0: co_return co_await on_device_info(s, std::get<0>(response));
    case 1: co_return co_await on_start_upgrade(s, starts, std::get<1>(response));
    case 2: co_return co_await on_transfer_data(s, starts, std::get<2>(response));
    case 3: co_return co_await on_transfer_done(s, std::get<3>(response));
    default: co_return co_await on_exit_upgrade(s, std::get<4>(response));
  }
}

void log_dropped(std::string_view reason) {
  VEXA_LOG(log::Level::Warn, log_target::kDeviceOta, "Failed to parse DFU response: " + std::string(reason));
}

}  // namespace

asio::awaitable<DfuState> run_command_frames(DfuSession& s) {
  DfuResponseAssembler responses;
  DfuFreshStarts starts;
  for (;;) {
    auto chunk = co_await s.read_chunk();
    if (!chunk) {
      if (auto rest = responses.finish()) log_dropped(*rest);
      Step given_up = co_await give_up(s);
      co_return *given_up;
    }
    responses.append(*chunk);
    while (auto item = responses.next()) {
      if (!*item) {
        log_dropped(item->error());
        continue;
      }
      const DfuResponse& response = **item;
      if (response_slave(response) != s.slave_id()) {
        VEXA_LOG(log::Level::Warn, log_target::kDeviceOta,
                 "ignore DFU response from another slave, " + device_id(response_slave(response)));
        continue;
      }
      s.heard();
      Step step = co_await handle(s, starts, response);
      if (step) co_return *step;
    }
  }
}

}  // namespace vexa::orvik
