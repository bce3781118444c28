// The hand's answers to upgrade command frames: parsing one frame, and cutting frames out of a
// byte stream that may split or join them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexa::orvik {

struct DeviceInfoResp {
  std::uint8_t slave_id;
  std::string firmware_version;  // "1.2.3"
  std::string hardware_version;
};
struct StartUpgradeResp {
  std::uint8_t slave_id;
  std::uint8_t status;  // 0 success, 1 wrong upgrade code, others failure
};
struct TransferDataResp {
  std::uint8_t slave_id;
  std::uint32_t offset;  // the offset the hand expects next
};
struct TransferDoneResp {
  std::uint8_t slave_id;
  std::uint8_t status;
};
struct ExitUpgradeResp {
  std::uint8_t slave_id;
  std::uint8_t status;
};

using DfuResponse = std::variant<DeviceInfoResp, StartUpgradeResp, TransferDataResp, TransferDoneResp, ExitUpgradeResp>;

std::uint8_t response_slave(const DfuResponse& response);

// One whole response frame, or the first check it fails: "Response too short", "Invalid frame
// header", "Length mismatch", "Checksum mismatch", "No data in response", "Unknown command type",
// "Invalid device info response", "Invalid start upgrade response", "Invalid transfer data
// response", "Invalid transfer done response", "Invalid exit upgrade response".
std::expected<DfuResponse, std::string_view> parse_dfu_response(std::span<const std::uint8_t> frame);

// Cuts response frames out of the bytes read from the port, however the reads split or join
// them: a frame starts with 0xA5 and is taken once its length byte and its sum agree. Bytes that
// cannot start a frame are dropped, with the reason.
class DfuResponseAssembler {
 public:
  using Item = std::expected<DfuResponse, std::string_view>;

  void append(std::span<const std::uint8_t> bytes);
  // The next response, or the reason some bytes were dropped; nullopt until more bytes arrive.
  std::optional<Item> next();
  // At the end of the stream: why the bytes left over are no response (nullopt when none are
  // left). Empties the assembler.
  std::optional<std::string_view> finish();

  std::size_t buffered() const { return buf_.size() - begin_; }

 private:
  std::span<const std::uint8_t> pending() const { return {buf_.data() + begin_, buf_.size() - begin_}; }

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
};

}  // namespace vexa::orvik
