// Starting and stopping the central adapter's scan, and the flag that gates scan results.
#include "ble/operations.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

utils::AsyncMutex& scan_turns() {
  static auto* turns = new utils::AsyncMutex();
  return *turns;
}

asio::awaitable<Result<void>> start_scan_with_uuids(std::vector<Uuid> uuids) {
  VEXA_LOG(
      log::Level::Info, log_target::kBleLib, "start_scan_with_uuids: " + [&] {
        std::string list = "[";
        for (std::size_t i = 0; i < uuids.size(); ++i) list += (i ? ", " : "") + to_string(uuids[i]);
        return list + "]";
      }());
  // The place in line is taken before the first wait, in the order the calls were made.
  auto turn = scan_turns().reserve();
  auto acquiring = turn.acquire();
  auto held = co_await std::move(acquiring);
  std::atomic<bool>& flag = scan_running_flag();
  if (flag.load()) co_return fail(kScanAlreadyRunning);
  flag.store(true);
  // The facility does its adapter work on the module's own runtime; this task only waits.
  auto adapter = get_central_adapter();
  if (!adapter) {
    flag.store(false);
    co_return fail(kNoAdapter);
  }
  auto start = adapter->start_scan(std::move(uuids));
  auto started = co_await std::move(start);
  if (!started) {
    // A refused start leaves no scan running, so the next start may try again.
    flag.store(false);
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to start scan: " + started.error().message);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_scan(std::vector<std::string> uuid_texts) {
  std::vector<Uuid> uuids;
  uuids.reserve(uuid_texts.size());
  for (const auto& text : uuid_texts) {
    auto uuid = parse_uuid(text);
    if (!uuid) co_return fail("Invalid UUID: " + text);
    uuids.push_back(*uuid);
  }
  auto start = start_scan_with_uuids(std::move(uuids));
  auto r = co_await std::move(start);
  if (!r && r.error().message != kScanAlreadyRunning) co_return r;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_scan() {
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "stop_scan");
  // A start still waiting for the adapter's answer is answered first: stopping in between would
  // leave the adapter discovering with the flag cleared.
  auto turn = scan_turns().reserve();
  auto acquiring = turn.acquire();
  auto held = co_await std::move(acquiring);
  std::atomic<bool>& flag = scan_running_flag();
  if (!flag.load()) co_return Result<void>{};
  auto adapter = get_central_adapter();
  if (!adapter) {
    flag.store(false);
    co_return fail(kNoAdapter);
  }
  // Whatever the adapter answers, no scan of ours runs afterwards.
  (void)co_await adapter->stop_scan();
  flag.store(false);
  co_return Result<void>{};
}

}  // namespace vexa::ble
