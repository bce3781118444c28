// The upgrade records: one per port and slave id, kept for the life of the process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/upgrade/context.hpp"
#include "utils/oneshot.hpp"

namespace vexa::orvik {

// The running upgrade task of a record: its strand and the signal that stops it.
struct UpgradeTask {
  explicit UpgradeTask(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  // Set once the task has told its final state and let go of the record.
  std::shared_ptr<utils::OneShotEvent> ended = utils::OneShotEvent::create();
};

// One hand's upgrade state. Hands with the same slave id on two ports have a record each, so
// they can be upgraded at the same time.
class DeviceRecord {
 public:
  DeviceRecord(std::string port_name, std::uint8_t slave_id) : port_name_(std::move(port_name)), slave_id_(slave_id) {}

  const std::string& port_name() const { return port_name_; }
  std::uint8_t slave_id() const { return slave_id_; }

  // Accepts a new upgrade when none is under way (the state is Idle, Completed or Aborted):
  // installs `reporter` and reports Starting. Otherwise logs the refusal at Warn and returns
  // false. Check and change are one step, so of two calls at once one is refused.
  bool try_start(std::shared_ptr<DfuReporter> reporter);

  void set_state(DfuState state);
  void report_progress(float progress);
  DfuState state();
  // The protobuf procedure's offset being served.
  std::uint32_t last_offset();
  void set_last_offset(std::uint32_t offset);

  // The record owns its running upgrade: adopting a new task replaces the handle of one that is
  // finishing, and a task that ends clears its own handle.
  void adopt(std::shared_ptr<UpgradeTask> task);
  void release(const UpgradeTask* task);
  // Stops the running upgrade, if any; it ends Aborted.
  void stop();
  bool task_running();
  // The running upgrade's task, if any.
  std::shared_ptr<UpgradeTask> running_task();

 private:
  const std::string port_name_;
  const std::uint8_t slave_id_;
  std::mutex mutex_;
  DfuContext context_;
  std::shared_ptr<UpgradeTask> task_;
};

// The record of `slave_id` on `port_name`, made on first use.
std::shared_ptr<DeviceRecord> get_or_create_device(std::string_view port_name, std::uint8_t slave_id);

}  // namespace vexa::orvik
