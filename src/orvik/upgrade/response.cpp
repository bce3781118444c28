#include "orvik/upgrade/response.hpp"

#include <algorithm>

#include "proto/orvik/upgrade_cmd_builder.hpp"

namespace vexa::orvik {

namespace {

namespace cmd = proto::orvik;

// The frame's length byte counts the command and its data: a frame is that many bytes plus the
// start, slave, length and sum bytes.
constexpr std::size_t kFrameOverhead = 4;

bool sum_matches(std::span<const std::uint8_t> frame) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  return sum == frame.back();
}

std::string version_text(std::span<const std::uint8_t> three) {
  return std::to_string(three[0]) + "." + std::to_string(three[1]) + "." + std::to_string(three[2]);
}

// A frame whose length and sum hold starts at the front of `bytes`.
bool whole_frame_at(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3 || bytes[0] != cmd::kDfuFrameStart) return false;
  const std::size_t total = bytes[2] + kFrameOverhead;
  return bytes.size() >= total && sum_matches(bytes.first(total));
}

}  // namespace

std::uint8_t response_slave(const DfuResponse& response) {
  return std::visit([](const auto& r) { return r.slave_id; }, response);
}

std::expected<DfuResponse, std::string_view> parse_dfu_response(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameOverhead) return std::unexpected("Response too short");
  if (frame[0] != cmd::kDfuFrameStart) return std::unexpected("Invalid frame header");
  const std::size_t n = frame[2];
  if (frame.size() != n + kFrameOverhead) return std::unexpected("Length mismatch");
  if (!sum_matches(frame)) return std::unexpected("Checksum mismatch");
  if (n == 0) return std::unexpected("No data in response");
  const std::uint8_t slave = frame[1];
  switch (frame[3]) {
    case cmd::kDfuDeviceInfo:
      if (n < 7) return std::unexpected("Invalid device info response");
      return DeviceInfoResp{slave, version_text(frame.subspan(4, 3)), version_text(frame.subspan(7, 3))};
    case cmd::kDfuStartUpgrade:
      if (n < 2) return std::unexpected("Invalid start upgrade response");
      return StartUpgradeResp{slave, frame[4]};
    case cmd::kDfuTransferData:
      if (n < 4) return std::unexpected("Invalid transfer data response");
      return TransferDataResp{slave, (std::uint32_t{frame[4]} << 16) | (std::uint32_t{frame[5]} << 8) | frame[6]};
    case cmd::kDfuTransferDone:
      if (n < 2) return std::unexpected("Invalid transfer done response");
      return TransferDoneResp{slave, frame[4]};
    case cmd::kDfuExitUpgrade:
      if (n < 2) return std::unexpected("Invalid exit upgrade response");
      return ExitUpgradeResp{slave, frame[4]};
    default: return std::unexpected("Unknown command type");
  }
}

void DfuResponseAssembler::append(std::span<const std::uint8_t> bytes) {
  // Consumed bytes are dropped once they outweigh the rest, so the buffer stays about one frame.
  if (begin_ > 0 && begin_ >= buf_.size() - begin_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<DfuResponseAssembler::Item> DfuResponseAssembler::next() {
  const auto bytes = pending();
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] != cmd::kDfuFrameStart) {
    const auto start = std::find(bytes.begin(), bytes.end(), cmd::kDfuFrameStart);
    begin_ += static_cast<std::size_t>(start - bytes.begin());
    return std::unexpected("Invalid frame header");
  }
  if (bytes.size() >= 3) {
    const std::size_t total = bytes[2] + kFrameOverhead;
    if (bytes.size() >= total) {
      const auto frame = bytes.first(total);
      if (!sum_matches(frame)) {
        // A 0xA5 that was no start: go on from the next one after it, dropping what lies between
        // under this one reason.
        const auto next_start = std::find(bytes.begin() + 1, bytes.end(), cmd::kDfuFrameStart);
        begin_ += static_cast<std::size_t>(next_start - bytes.begin());
        return std::unexpected("Checksum mismatch");
      }
      begin_ += total;
      return parse_dfu_response(frame);
    }
  }
  // Incomplete. The hand answers one command at a time, so a whole frame further on means this
  // start was a stray 0xA5 (or the rest of its frame was lost): go on from there rather than
  // wait for bytes that will not come.
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    if (whole_frame_at(bytes.subspan(at))) {
      begin_ += at;
      return std::unexpected("Length mismatch");
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> DfuResponseAssembler::finish() {
  const auto bytes = pending();
  std::optional<std::string_view> reason;
  if (!bytes.empty()) {
    auto parsed = parse_dfu_response(bytes);
    reason = parsed ? std::string_view("Length mismatch") : parsed.error();
  }
  buf_.clear();
  begin_ = 0;
  return reason;
}

}  // namespace vexa::orvik
