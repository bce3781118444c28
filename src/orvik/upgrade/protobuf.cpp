// The protobuf procedure: enter OTA, firmware information, then firmware data at the offsets the
// hand asks for, until it reports the firmware updated, refuses the upgrade outright, or has sent
// the transfer back to the start more often than it may.
#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvik/upgrade/procedures.hpp"
#include "proto/decoded_debug.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/timeout.hpp"

namespace vexa::orvik {

namespace {

using orvik_proto::MtrOtaResp;
using orvik_proto::OtaCmd;
using orvik_proto::OtaCmdStatus;

constexpr std::uint32_t kPieceLen = 499;
constexpr std::uint32_t kNoOffset = 0xFFFFFFFF;
// The hand needs a moment after entering OTA mode and after accepting the firmware information.
constexpr std::chrono::milliseconds kHandPause{200};

// Frames are built into named locals before they are awaited on, and results are awaited apart
// from the tests that read them: GCC 12 mishandles temporaries that live across a co_await.
using Step = std::optional<DfuState>;
constexpr Step kGoOn = std::nullopt;

void log_at(log::Level level, const std::string& text) { VEXA_LOG(level, log_target::kDeviceOta, text); }

// The request framed for `id`; a request of at most 499 data bytes always fits a frame.
std::vector<std::uint8_t> request_frame(orvik_proto::OtaOpReq request, std::uint8_t id) {
  orvik_proto::UAppToMtr message;
  message.ota_operation_request = std::move(request);
  return *proto::orvik::encode_app_to_mtr(std::move(message), id);
}

std::vector<std::uint8_t> firmware_info_request(const DfuImage& image) {
  orvik_proto::OtaOpReq request;
  request.cmd_code = OtaCmd::OtacmdSendFwInfo;
  auto& info = request.firmware_info.emplace();
  info.ota_version = image.ota_version;
  info.image_size = image.size();
  info.crc32 = image.crc32;
  return request_frame(std::move(request), proto::orvik::kAppModule);
}

std::vector<std::uint8_t> firmware_data_request(const DfuImage& image, std::uint32_t offset, std::uint32_t length,
                                                std::uint8_t slave_id) {
  orvik_proto::OtaOpReq request;
  request.cmd_code = OtaCmd::OtacmdSendFwData;
  auto& data = request.firmware_data.emplace();
  data.offset = offset;
  const auto piece = std::span(image.bytes).subspan(offset, length);
  data.data.assign(piece.begin(), piece.end());
  return request_frame(std::move(request), slave_id);
}

std::uint32_t requested_offset(const MtrOtaResp& response) {
  if (!response.cmd_extra_info) return 0;
  const auto* next = response.cmd_extra_info->extra.if_next_offset_expected();
  return next ? *next : 0;
}

int number(auto value) { return static_cast<int>(value); }

// "ERR_FW_CRC_CHECK", or the number of a status this schema does not name.
std::string status_name(OtaCmdStatus status) {
  const auto* known = orvik_proto::find_enum_value(status);
  return known ? std::string(known->proto_name) : std::to_string(number(status));
}

// Sends the piece at the offset the hand asked for, after the firmware information (pause first)
// or after a piece (pause only when starting over at 0), unless it is one fresh start too many.
asio::awaitable<Step> serve(DfuSession& s, DfuFreshStarts& starts, const MtrOtaResp& r, bool after_info) {
  DeviceRecord& record = s.record();
  const std::uint32_t size = s.image().size();
  const std::uint32_t offset = requested_offset(r);
  if (offset == 0 && !starts.allow()) {
    log_at(log::Level::Error, "OTA not finished after " + std::to_string(kDfuFreshStarts) +
                                  " fresh starts, last status: " + status_name(r.cmd_status) + ", DFU aborted");
    co_return DfuState::Aborted;
  }
  if (offset == record.last_offset()) {
    log_at(log::Level::Info, "in queue, ignore message, offset: " + std::to_string(offset));
    co_return DfuState::Aborted;
  }
  if (offset >= size) {
    log_at(log::Level::Warn, "OTA offset exceeds file size, offset: " + std::to_string(offset));
    co_return DfuState::Aborted;
  }
  const std::uint32_t length = std::min(kPieceLen, size - offset);
  record.set_last_offset(offset);
  if (after_info || offset == 0) co_await utils::sleep_for(kHandPause);
  if (after_info) {
    log_at(log::Level::Info, "Device validated FW info, send data, offset: " + std::to_string(offset));
  } else {
    log_at(log::Level::Debug, "Device send FW data, offset: " + std::to_string(offset));
  }
  const auto frame = firmware_data_request(s.image(), offset, length, s.slave_id());
  auto written = co_await s.write_frame(frame);
  if (!written) co_return DfuState::Aborted;
  record.set_state(DfuState::Transfer);
  if (offset != 0) record.report_progress(static_cast<float>(offset + length) / static_cast<float>(size));
  record.set_last_offset(kNoOffset);
  co_return kGoOn;
}

asio::awaitable<Step> on_enter_ota(DfuSession& s, const MtrOtaResp& r) {
  if (r.cmd_status == OtaCmdStatus::OkEnterOtaPrep) {
    log_at(log::Level::Info, "Device entered OTA prep mode");
    co_return kGoOn;
  }
  if (r.cmd_status != OtaCmdStatus::OkOtaStarted) {
    log_at(log::Level::Info, "Device failed to enter OTA mode, status: " + std::to_string(number(r.cmd_status)));
    co_return kGoOn;
  }
  log_at(log::Level::Info, "Device entered OTA mode");
  const DfuState state = s.record().state();
  if (state != DfuState::Starting) {
    log_at(log::Level::Warn, "Device entered OTA mode, while dfu_state: " + std::string(enum_name(state)));
    co_return kGoOn;
  }
  s.record().set_state(DfuState::Started);
  s.record().set_last_offset(kNoOffset);
  co_await utils::sleep_for(kHandPause);
  const auto frame = firmware_info_request(s.image());
  auto written = co_await s.write_frame(frame);
  if (!written) co_return DfuState::Aborted;
  co_return kGoOn;
}

asio::awaitable<Step> handle(DfuSession& s, DfuFreshStarts& starts, const MtrOtaResp& r) {
  if (r.cmd_status == OtaCmdStatus::OkFwUpdated) {
    log_at(log::Level::Info, "OTA finished");
    co_return DfuState::Completed;
  }
  // The hand will take no upgrade, whatever it is sent next.
  if (r.cmd_status == OtaCmdStatus::FatalOtaDisabled) {
    log_at(log::Level::Error, "OTA refused by the device, status: " + status_name(r.cmd_status) + ", DFU aborted");
    co_return DfuState::Aborted;
  }
  switch (r.cmd_code) {
    case OtaCmd::OtacmdUnused:
    case OtaCmd::OtacmdSysReboot:
      log_at(log::Level::Info, "OTA response, cmd_code: " + std::to_string(number(r.cmd_code)));
      co_return kGoOn;
    case OtaCmd::OtacmdEnterOta: co_return co_await on_enter_ota(s, r);
    case OtaCmd::OtacmdSendFwInfo:
      if (r.cmd_status != OtaCmdStatus::OkFwInfo) {
        auto json = r.to_json();
        log_at(log::Level::Info, "Device failed to validate FW info, " + (json ? *json : json.error().message));
        co_return kGoOn;
      }
      log_at(log::Level::Info, "Device validated FW info");
      co_return co_await serve(s, starts, r, true);
    case OtaCmd::OtacmdSendFwData:
      if (r.cmd_status != OtaCmdStatus::OkFwDataAccepted) {
        log_at(log::Level::Info, "Device send FW data, cmd_status, " + std::to_string(number(r.cmd_status)));
      }
      co_return co_await serve(s, starts, r, false);
  }
  log_at(log::Level::Error, "unknown OTA cmd_code: " + std::to_string(number(r.cmd_code)) + ", DFU aborted");
  co_return DfuState::Aborted;
}

const MtrOtaResp* ota_response(const proto::DecodedMessage& message) {
  const auto* hand = message.orvik();
  const auto* from_motor = hand ? hand->get_if<orvik_proto::UMtrToApp>() : nullptr;
  return from_motor && from_motor->ota_resp ? &*from_motor->ota_resp : nullptr;
}

}  // namespace

asio::awaitable<DfuState> run_protobuf(DfuSession& s) {
  // The procedure's own parser: fed here and read here, in order, by this task alone.
  proto::MessageParser parser = proto::message_parser_new("test-orvik", proto::MsgType::Orvik);
  auto messages = parser.subscribe();
  DfuFreshStarts starts;
  for (;;) {
    auto chunk = co_await s.read_chunk();
    if (!chunk) co_return DfuState::Aborted;
    parser.receive_data(*chunk);
    for (;;) {
      auto item = messages.try_recv_shared();
      if (!item) {
        if (auto* lagged = std::get_if<utils::Lagged>(&item.error())) {
          log_at(log::Level::Error, "Error receiving message: Lagged(" + std::to_string(lagged->skipped) + ")");
          continue;
        }
        break;
      }
      const proto::DecodedMessage& message = (*item)->message;
      VEXA_LOG(log::Level::Trace, log_target::kDeviceOta, "Received message: " + proto::debug_text(message));
      const MtrOtaResp* response = ota_response(message);
      if (!response) continue;
      s.heard();
      Step step = co_await handle(s, starts, *response);
      if (step) co_return *step;
    }
  }
}

}  // namespace vexa::orvik
