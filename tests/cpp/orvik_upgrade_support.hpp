// Doubles for the firmware-upgrade tests: an in-memory port between the SDK and a hand in its
// upgrade mode (command frames or protobuf messages), a reporter that records, and a fixture that
// runs start_dfu against them with a scripted Modbus slave in front.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generated/orvik_proto.hpp"
#include "log_capture.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "orvik/upgrade/driver.hpp"
#include "orvik/upgrade/records.hpp"
#include "proto/orvik/upgrade_cmd_builder.hpp"
#include "run_coroutine.hpp"
#include "scripted_port.hpp"
#include "utils/crc.hpp"

namespace vexa::test {

using Bytes = std::vector<std::uint8_t>;

// The states by name, for the tests' expectations: `using namespace vexa::test::dfu_states;`.
namespace dfu_states {
inline constexpr auto Idle = orvik::DfuState::Idle, Starting = orvik::DfuState::Starting,
                      Started = orvik::DfuState::Started, Transfer = orvik::DfuState::Transfer,
                      Completed = orvik::DfuState::Completed, Aborted = orvik::DfuState::Aborted;
}  // namespace dfu_states

// ---- the in-memory port ----------------------------------------------------------------------

// Both ends of one port. The hand answers inside the SDK's write (`on_write`) by queueing chunks;
// each read takes at most one chunk, so a reply queued as several chunks arrives as several reads.
struct LinkState {
  std::deque<Bytes> to_sdk;
  std::vector<Bytes> written;  // every frame the SDK wrote, in order
  std::function<void(const Bytes&)> on_write;
  bool end_of_stream = false;             // after the queued chunks, reads report the end
  std::error_code read_error;             // after the queued chunks, reads fail with this
  std::optional<std::size_t> fail_write;  // the write with this index (0 = first) and later fail
  bool open = false;                      // the read half alive
  std::size_t opened = 0;
  std::uint32_t baudrate = 0;
  std::shared_ptr<asio::steady_timer> wake;  // a read waiting for bytes

  void push(Bytes chunk) {
    if (chunk.empty()) return;
    to_sdk.push_back(std::move(chunk));
    if (wake) wake->cancel();
  }
};

class MemoryReader final : public orvik::DfuReader {
 public:
  MemoryReader(asio::any_io_executor ex, std::shared_ptr<LinkState> state)
      : ex_(std::move(ex)), state_(std::move(state)) {}
  ~MemoryReader() override { state_->open = false; }

  asio::awaitable<void> close() override {
    state_->open = false;
    co_return;
  }

  asio::awaitable<serial::IoResult> read_some(asio::mutable_buffer buffer,
                                              std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      auto& queue = state_->to_sdk;
      if (!queue.empty()) {
        auto& front = queue.front();
        const std::size_t n = std::min(buffer.size(), front.size());
        std::memcpy(buffer.data(), front.data(), n);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty()) queue.pop_front();
        co_return serial::IoResult{{}, n};
      }
      if (state_->end_of_stream) co_return serial::IoResult{};
      if (state_->read_error) co_return serial::IoResult{state_->read_error, 0};
      if (std::chrono::steady_clock::now() >= deadline) co_return serial::IoResult{asio::error::timed_out, 0};
      auto timer = std::make_shared<asio::steady_timer>(ex_, deadline);
      state_->wake = timer;
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      state_->wake.reset();
    }
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<LinkState> state_;
};

class MemoryWriter final : public orvik::DfuWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<LinkState> state) : state_(std::move(state)) {}

  asio::awaitable<serial::IoResult> write(asio::const_buffer frame) override {
    if (state_->fail_write && state_->written.size() >= *state_->fail_write) {
      co_return serial::IoResult{asio::error::broken_pipe, 0};
    }
    const auto* p = static_cast<const std::uint8_t*>(frame.data());
    Bytes bytes(p, p + frame.size());
    state_->written.push_back(bytes);
    if (state_->on_write) state_->on_write(bytes);
    co_return serial::IoResult{{}, frame.size()};
  }

 private:
  std::shared_ptr<LinkState> state_;
};

// ---- hands in their upgrade mode ---------------------------------------------------------------

// How a hand's reply travels: whole, or cut into the chunks the SDK then reads one by one.
using Delivery = std::function<std::vector<Bytes>(const Bytes& reply)>;

inline std::vector<Bytes> whole(const Bytes& reply) { return {reply}; }

inline Bytes dfu_frame(std::uint8_t slave, std::uint8_t command, Bytes data) {
  return *proto::orvik::build_dfu_cmd({command, std::move(data)}, slave);
}

inline std::uint32_t be24(const Bytes& f, std::size_t at) {
  return (std::uint32_t{f[at]} << 16) | (std::uint32_t{f[at + 1]} << 8) | f[at + 2];
}

// A second-generation hand: answers every command frame addressed to it, assembles the image
// from the Transfer Data frames, and judges Transfer Done by the CRC of what it received.
struct CommandHand {
  std::uint8_t slave = 1;
  std::uint8_t start_status = 0;
  std::optional<std::uint8_t> done_status;  // default: 0 when the CRC matches, else 1
  // Transfer Data answers: the offset asked for next (default: right after the piece).
  std::function<std::uint32_t(std::uint32_t offset, std::size_t length)> next_offset;
  std::size_t answers_left = static_cast<std::size_t>(-1);  // then silent
  Delivery delivery = whole;

  std::vector<Bytes> commands;  // every frame received, whole
  Bytes image;
  std::uint32_t announced_size = 0;
  Bytes guard;

  void attach(LinkState& link) {
    link.on_write = [this, &link](const Bytes& frame) {
      commands.push_back(frame);
      if (answers_left == 0) return;
      --answers_left;
      for (auto& chunk : delivery(answer(frame))) link.push(std::move(chunk));
    };
  }

  Bytes answer(const Bytes& f) {
    const std::uint8_t command = f[3];
    switch (command) {
      case 0xF0: return dfu_frame(slave, 0xF0, {1, 2, 3, 4, 5, 6});
      case 0xF1:
        announced_size = be24(f, 4);
        guard.assign(f.begin() + 7, f.begin() + 10);
        image.assign(announced_size, 0);
        return dfu_frame(slave, 0xF1, {start_status});
      case 0xF2: {
        const std::uint32_t offset = be24(f, 4);
        const std::size_t length = f.size() - 8;
        if (offset + length <= image.size()) std::copy(f.begin() + 7, f.end() - 1, image.begin() + offset);
        const std::uint32_t next =
            next_offset ? next_offset(offset, length) : offset + static_cast<std::uint32_t>(length);
        return dfu_frame(slave, 0xF2, {std::uint8_t(next >> 16), std::uint8_t(next >> 8), std::uint8_t(next)});
      }
      case 0xF3: {
        const std::uint32_t crc =
            (std::uint32_t{f[4]} << 24) | (std::uint32_t{f[5]} << 16) | (std::uint32_t{f[6]} << 8) | f[7];
        const std::uint8_t status = done_status.value_or(crc == utils::crc32_words(image) ? 0 : 1);
        return dfu_frame(slave, 0xF3, {status});
      }
      default: return dfu_frame(slave, command, {0});
    }
  }
};

// A first-generation hand: decodes every request frame, assembles the image from the firmware
// data, and answers as `answer` says (by default the course of a good upgrade, judged by the CRC
// of what it received against the firmware information).
struct ProtobufHand {
  using Resp = orvik_proto::MtrOtaResp;
  std::vector<orvik_proto::OtaOpReq> requests;
  std::vector<std::uint8_t> destinations;  // the frame's destination module, per request
  Bytes image;
  orvik_proto::FirmwareInfo info;
  std::size_t answers_left = static_cast<std::size_t>(-1);  // then silent
  // Replaces the default answers to one request (empty: none).
  std::function<std::optional<std::vector<Resp>>(const orvik_proto::OtaOpReq&)> override_answer;

  static Resp resp(orvik_proto::OtaCmd cmd, orvik_proto::OtaCmdStatus status, std::optional<std::uint32_t> next = {}) {
    Resp r;
    r.cmd_code = cmd;
    r.cmd_status = status;
    if (next) r.cmd_extra_info.emplace().extra.set_next_offset_expected(*next);
    return r;
  }

  // A hand frame from the motor board to the app.
  static Bytes frame_of(const Resp& r) {
    orvik_proto::UMtrToApp message;
    message.ota_resp = r;
    const Bytes payload = message.encode();
    const std::size_t body = 8 + payload.size();
    Bytes f(body + (4 - body % 4) % 4, 0);
    const std::uint8_t header[] = {
        'Z', 'm', 'V', 'L', 3, 2, std::uint8_t(payload.size() >> 8), std::uint8_t(payload.size())};
    std::copy(std::begin(header), std::end(header), f.begin());
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    const std::uint32_t crc = utils::crc32_words(f);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(std::uint8_t(crc >> shift));
    return f;
  }

  void attach(LinkState& link) {
    link.on_write = [this, &link](const Bytes& frame) {
      const std::size_t len = (std::size_t{frame[6]} << 8) | frame[7];
      auto message = orvik_proto::UAppToMtr::decode(std::span(frame).subspan(8, len));
      ASSERT_TRUE(message && message->ota_operation_request);
      const auto& request = *message->ota_operation_request;
      requests.push_back(request);
      destinations.push_back(frame[4]);
      if (answers_left == 0) return;
      --answers_left;
      std::optional<std::vector<Resp>> answers;
      if (override_answer) answers = override_answer(request);
      if (!answers) answers = answer(request);
      for (const auto& r : *answers) link.push(frame_of(r));
    };
  }

  std::vector<Resp> answer(const orvik_proto::OtaOpReq& request) {
    using orvik_proto::OtaCmd;
    using Status = orvik_proto::OtaCmdStatus;
    switch (request.cmd_code) {
      case OtaCmd::OtacmdEnterOta:
        return {resp(OtaCmd::OtacmdEnterOta, Status::OkEnterOtaPrep),
                resp(OtaCmd::OtacmdEnterOta, Status::OkOtaStarted)};
      case OtaCmd::OtacmdSendFwInfo:
        info = *request.firmware_info;
        image.assign(info.image_size, 0);
        return {resp(OtaCmd::OtacmdSendFwInfo, Status::OkFwInfo, 0)};
      case OtaCmd::OtacmdSendFwData: {
        const auto& data = *request.firmware_data;
        if (data.offset + data.data.size() <= image.size())
          std::copy(data.data.begin(), data.data.end(), image.begin() + data.offset);
        const std::uint32_t next = data.offset + static_cast<std::uint32_t>(data.data.size());
        if (next < info.image_size) return {resp(OtaCmd::OtacmdSendFwData, Status::OkFwDataAccepted, next)};
        const bool good = utils::crc32_words(image) == info.crc32;
        return {resp(OtaCmd::OtacmdSendFwData, good ? Status::OkFwUpdated : Status::ErrFwCrcCheck, 0)};
      }
      default: return {};
    }
  }
};

// ---- the reporter ----------------------------------------------------------------------------

// Every report: the states and the progress values apart, and the order of the two kinds together
// ('s' and 'p').
class RecordingReporter final : public orvik::DfuReporter {
 public:
  void report_state(orvik::DfuState state) override {
    states.push_back(state);
    order.push_back('s');
    if (on_state) on_state(state);
  }
  void report_progress(float progress) override {
    progress_values.push_back(progress);
    order.push_back('p');
  }

  std::vector<orvik::DfuState> states;
  std::vector<float> progress_values;
  std::string order;
  std::function<void(orvik::DfuState)> on_state;
};

// ---- files -----------------------------------------------------------------------------------

// A folder of this process's own, removed when it exits: test processes run side by side (ctest's
// jobs, several checkouts on one machine, copies of the binary at once) and would otherwise
// overwrite one another's image files under the same names.
inline std::string temp_path(const std::string& name) {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("vexa_dfu_" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return (folder.path / name).string();
}

inline std::string write_file(const std::string& name, const Bytes& bytes) {
  const std::string path = temp_path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// An image for the protobuf procedure: `image` followed by the 20-byte trailer (size, version,
// CRC as the hand computes it).
inline Bytes with_trailer(const Bytes& image, std::uint16_t version, std::optional<std::uint32_t> size = std::nullopt) {
  Bytes file = image;
  const std::uint32_t s = size.value_or(static_cast<std::uint32_t>(image.size()));
  const std::uint32_t crc = utils::crc32_words(image);
  Bytes trailer(20, 0xEE);
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<std::uint8_t>(s >> (24 - 8 * i));
  trailer[10] = static_cast<std::uint8_t>(version >> 8);
  trailer[11] = static_cast<std::uint8_t>(version);
  for (int i = 0; i < 4; ++i) trailer[16 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  file.insert(file.end(), trailer.begin(), trailer.end());
  return file;
}

// ---- the fixture -----------------------------------------------------------------------------

// start_dfu against a scripted Modbus slave and, once the port is reopened, an in-memory link.
// Each test has a port name of its own, so upgrade records never carry over between tests.
class DfuFixture : public ::testing::Test {
 public:
  DfuFixture()
      : modbus_state(std::make_shared<ScriptedPort::State>()),
        port_name(std::string("mem-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        shared(modbus::make_modbus_ctx(port_name, std::make_unique<ScriptedPort>(io.get_executor(), modbus_state), 1)),
        link(std::make_shared<LinkState>()),
        reporter(std::make_shared<RecordingReporter>()) {
    modbus_state->holding[900] = 0;
    orvik::set_fw_type(orvik::OrvikFirmwareType::V2Standard);
    log_capture().clear();
    options.executor = io.get_executor();
    options.silence_limit = std::chrono::seconds(30);
    options.open_link = [this](const asio::any_io_executor& ex, std::string_view name,
                               std::uint32_t baudrate) -> Result<orvik::DfuLink> {
      // The port an upgrade opens binds to the upgrade's own executor, as the serial link's does.
      EXPECT_TRUE(ex == options.executor) << "the link was opened for another executor than the upgrade's";
      if (open_error) return fail(*open_error);
      opened_name = std::string(name);
      link->baudrate = baudrate;
      link->open = true;
      ++link->opened;
      return orvik::DfuLink{std::make_unique<MemoryReader>(ex, link), std::make_unique<MemoryWriter>(link)};
    };
  }
  ~DfuFixture() override { orvik::set_fw_type(orvik::OrvikFirmwareType::V1Touch); }

  void SetUp() override { ASSERT_TRUE(log_capture().installed); }

  orvik::DfuRequest request(const std::string& path, std::uint8_t slave = 1, std::uint64_t wait_secs = 0) {
    return orvik::DfuRequest{slave, path, wait_secs, reporter, nullptr, nullptr};
  }

  // Runs start_dfu and, after it, the upgrade to its end (the io_context runs out of work).
  Result<void> start(orvik::DfuRequest r) { return run(io, orvik::start_dfu_async(shared, std::move(r), options)); }

  // A new client of a hand on the same port: a start closes the context it ran on.
  void new_client() {
    modbus_state = std::make_shared<ScriptedPort::State>();
    modbus_state->holding[900] = 0;
    shared = modbus::SharedModbusCtx(
        modbus::make_modbus_ctx(port_name, std::make_unique<ScriptedPort>(io.get_executor(), modbus_state), 1));
  }

  // Runs handlers one at a time until `done` holds; false if the work ran out first.
  bool run_until(const std::function<bool()>& done) { return vexa::test::run_until(io, done); }

  std::shared_ptr<orvik::DeviceRecord> record(std::uint8_t slave = 1) {
    return orvik::get_or_create_device(port_name, slave);
  }

  std::vector<std::string> records(log::Level level) {
    return log_capture().messages(level, vexa::log_target::kDeviceOta);
  }

  // Modbus writes of 1 to the enter-OTA register the slave saw.
  std::size_t ota_writes() const {
    return static_cast<std::size_t>(
        std::count_if(modbus_state->seen.begin(), modbus_state->seen.end(), [](const auto& s) {
          return s.function == modbus::FunctionCode::WriteSingleRegister && s.address == 900 &&
                 s.values == std::vector<std::uint16_t>{1};
        }));
  }

  asio::io_context io;
  std::shared_ptr<ScriptedPort::State> modbus_state;
  std::string port_name;
  modbus::SharedModbusCtx shared;
  std::shared_ptr<LinkState> link;
  std::shared_ptr<RecordingReporter> reporter;
  orvik::DfuOptions options;
  std::optional<std::string> open_error;
  std::string opened_name;
};

}  // namespace vexa::test
