#include "orvik/upgrade/session.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <system_error>

#include "orvik/upgrade/procedures.hpp"
#include "utils/error_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/turn_claim.hpp"

namespace vexa::orvik {

DfuSession::DfuSession(std::shared_ptr<DeviceRecord> record, DfuLink link, DfuImage image, std::uint8_t slave_id,
                       Clock::duration silence_limit)
    : record_(std::move(record)),
      link_(std::move(link)),
      image_(std::move(image)),
      slave_id_(slave_id),
      silence_limit_(silence_limit),
      deadline_(Clock::now() + silence_limit) {}

asio::awaitable<void> DfuSession::close() { co_await link_.reader->close(); }

std::string DfuSession::slave_text() const { return "slave[" + std::to_string(slave_id_) + "]"; }

asio::awaitable<Result<void>> DfuSession::write_frame(std::span<const std::uint8_t> frame) {
  auto write = link_.writer->write(asio::buffer(frame.data(), frame.size()));
  const serial::IoResult written = co_await std::move(write);
  if (!written.error) {
    // The hand cannot answer a request before it has it: silence counts from here.
    heard();
    co_return Result<void>();
  }
  std::string text = "Failed to write to serial port: " + utils::error_text(written.error);
  VEXA_LOG(log::Level::Error, log_target::kDeviceOta, text);
  co_return fail(std::move(text));
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, DfuSession::StreamEnd>> DfuSession::read_chunk() {
  auto read = co_await link_.reader->read_some(asio::buffer(buffer_), deadline_);
  if (read.error == asio::error::timed_out) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta,
             "no response from " + slave_text() + " within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silence_limit_).count()) +
                 " ms, DFU aborted");
    co_return std::unexpected(StreamEnd::Silent);
  }
  if (read.error) {
    // A read cut off by the upgrade's stop (its start given up) has not failed.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool stopped = cancellation.cancelled() != asio::cancellation_type::none;
    VEXA_LOG(stopped ? log::Level::Debug : log::Level::Error, log_target::kDeviceOta,
             "failed to read from serial port: " + utils::error_text(read.error));
    co_return std::unexpected(StreamEnd::Failed);
  }
  if (read.bytes == 0) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "serial port closed, DFU aborted");
    co_return std::unexpected(StreamEnd::Closed);
  }
  co_return std::span<const std::uint8_t>(buffer_.data(), read.bytes);
}

namespace {

asio::awaitable<void> run_upgrade(std::shared_ptr<UpgradeTask> task, std::unique_ptr<DfuSession> session,
                                  DfuProcedure procedure) {
  DfuState final_state = DfuState::Aborted;
  try {
    final_state = procedure == DfuProcedure::CommandFrames ? co_await run_command_frames(*session)
                                                           : co_await run_protobuf(*session);
  } catch (const std::system_error& e) {
    // The record's owner stopped the task: the give-up of its start, which is no failure (Aborted
    // tells the callables).
    const bool given_up = e.code() == asio::error::operation_aborted;
    VEXA_LOG(given_up ? log::Level::Info : log::Level::Warn, log_target::kDeviceOta,
             "DFU stopped for " + session->slave_text() + ": " + e.what());
  } catch (const std::exception& e) {
    VEXA_LOG(log::Level::Error, log_target::kDeviceOta, "DFU failed for " + session->slave_text() + ": " + e.what());
  }
  // Whatever ended the upgrade, a stop included, the port is closed before the final state is told.
  co_await asio::this_coro::reset_cancellation_state();
  std::shared_ptr<DeviceRecord> record = session->record_ptr();
  co_await session->close();
  session.reset();
  record->set_state(final_state);
  record->release(task.get());
}

}  // namespace

void spawn_upgrade(const asio::any_io_executor& executor, std::unique_ptr<DfuSession> session, DfuProcedure procedure) {
  auto task = std::make_shared<UpgradeTask>(asio::make_strand(executor));
  session->record().adopt(task);
  auto& signal = task->signal;
  // A task of its own, not a turn of the call that started it, even while its first steps run on
  // that call's thread: its writes answer to its own stop, never to that call's give-up.
  utils::TurnClaimHere no_call(nullptr);
  asio::co_spawn(task->strand, run_upgrade(task, std::move(session), procedure),
                 asio::bind_cancellation_slot(signal.slot(), [task](std::exception_ptr) {}));
}

}  // namespace vexa::orvik
