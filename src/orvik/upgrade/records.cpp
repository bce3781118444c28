#include "orvik/upgrade/records.hpp"

#include <asio/post.hpp>

#include <map>
#include <utility>

#include "utils/enum_table.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

bool DeviceRecord::try_start(std::shared_ptr<DfuReporter> reporter) {
  std::unique_lock lock(mutex_);
  const DfuState state = context_.dfu_state;
  if (!is_final(state)) {
    lock.unlock();
    VEXA_LOG(log::Level::Warn, log_target::kDeviceOta,
             "start_dfu, while dfu is not available for slave[" + std::to_string(slave_id_) +
                 "], state: " + std::string(enum_name(state)));
    return false;
  }
  context_.reporter = std::move(reporter);
  context_.last_offset = 0xFFFFFFFF;
  set_dfu_state(context_, DfuState::Starting);
  // After the lock: an upgrade's start on a thread that holds the interpreter lock takes this
  // one, and a record may wait for the interpreter lock.
  lock.unlock();
  VEXA_LOG(log::Level::Info, log_target::kDeviceOta, "start_dfu for slave[" + std::to_string(slave_id_) + "]");
  return true;
}

void DeviceRecord::set_state(DfuState state) {
  std::shared_ptr<DfuReporter> ended;
  {
    std::lock_guard lock(mutex_);
    set_dfu_state(context_, state);
    // An ended upgrade reports nothing more. Its reporter may hold the user's callables, which
    // often hold the object that owns the client: kept for the life of the record, they would
    // keep that client and its port for good. Let go after the lock, as the last holder may run
    // the callables' release.
    if (is_final(context_.dfu_state)) ended = std::move(context_.reporter);
  }
}

void DeviceRecord::report_progress(float progress) {
  std::lock_guard lock(mutex_);
  trigger_dfu_progress(context_, progress);
}

DfuState DeviceRecord::state() {
  std::lock_guard lock(mutex_);
  return context_.dfu_state;
}

std::uint32_t DeviceRecord::last_offset() {
  std::lock_guard lock(mutex_);
  return context_.last_offset;
}

void DeviceRecord::set_last_offset(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  context_.last_offset = offset;
}

void DeviceRecord::adopt(std::shared_ptr<UpgradeTask> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

void DeviceRecord::release(const UpgradeTask* task) {
  {
    std::lock_guard lock(mutex_);
    if (task_.get() == task) task_.reset();
  }
  task->ended->set();
}

std::shared_ptr<UpgradeTask> DeviceRecord::running_task() {
  std::lock_guard lock(mutex_);
  return task_;
}

void DeviceRecord::stop() {
  std::shared_ptr<UpgradeTask> task;
  {
    std::lock_guard lock(mutex_);
    task = task_;
  }
  if (!task) return;
  asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::all); });
}

bool DeviceRecord::task_running() {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

namespace {

using DeviceRecords = std::map<std::pair<std::string, std::uint8_t>, std::shared_ptr<DeviceRecord>>;

// Never destroyed: a worker may reach them while the process exits.
utils::ProcessLock& records_lock() {
  static auto* lock = new utils::ProcessLock();  // taken around a fork
  return *lock;
}
DeviceRecords* device_records = new DeviceRecords();

// A child's upgrades are its own: the parent's records name tasks that run in the parent. They
// are left as they were, never destroyed here (their destructors would reach the parent's tasks).
void forget_the_parents_records() { device_records = new DeviceRecords(); }
const utils::ForkRule records_rule("the upgrade records of each device", utils::InChild::Reset,
                                   &forget_the_parents_records);

}  // namespace

std::shared_ptr<DeviceRecord> get_or_create_device(std::string_view port_name, std::uint8_t slave_id) {
  std::lock_guard lock(records_lock());
  auto* records = device_records;
  auto key = std::make_pair(std::string(port_name), slave_id);
  auto it = records->find(key);
  if (it == records->end()) {
    it = records->emplace(key, std::make_shared<DeviceRecord>(std::string(port_name), slave_id)).first;
  }
  return it->second;
}

}  // namespace vexa::orvik
