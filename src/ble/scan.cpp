// Starting and stopping the central adapter's scan, and the flag that gates scan results.
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <mutex>

#include "ble/operations.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::ble {

namespace {

// The scan our flag stands for: which start began it, so that a given-up start stops its own scan
// and never one begun since, and so that its results are dropped once that start is given up.
struct RunningScan {
  std::mutex mutex;
  std::uint64_t started = 0;  // scans begun so far; the running one is the last
  std::shared_ptr<utils::CallOffMark> origin;
};

RunningScan& running_scan() {
  static auto* scan = new RunningScan();
  return *scan;
}
// Used only by scans of the central, which a forked child of its user refuses.
const utils::ForkRule running_scan_rule("the BLE scan that runs and the start that began it", utils::InChild::Refused);

// What a start knows of the scan it began; read by its give-up in the turn after it.
struct ScanStart {
  const std::shared_ptr<utils::CallOffMark> mark = std::make_shared<utils::CallOffMark>();
  std::uint64_t began = 0;  // the number of the scan it began; 0: none
};

std::uint64_t begin_scan(const std::shared_ptr<utils::CallOffMark>& origin) {
  RunningScan& scan = running_scan();
  std::lock_guard lock(scan.mutex);
  scan.origin = origin;
  return ++scan.started;
}

// A scan stopped by a stop call: its results still on their way are dropped where they meet the
// callables, so nothing of it is heard once the stop has returned (its start's give-up marks the
// same origin).
void end_scan_results() {
  RunningScan& scan = running_scan();
  std::shared_ptr<utils::CallOffMark> origin;
  {
    std::lock_guard lock(scan.mutex);
    origin = scan.origin;
  }
  if (origin) origin->call_off();
}

bool is_running_scan(std::uint64_t number) {
  RunningScan& scan = running_scan();
  std::lock_guard lock(scan.mutex);
  return number != 0 && number == scan.started;
}

std::string uuid_list(const std::vector<Uuid>& uuids) {
  std::string list = "[";
  for (std::size_t i = 0; i < uuids.size(); ++i) list += (i ? ", " : "") + to_string(uuids[i]);
  return list + "]";
}

// Starts a scan unless one runs ("Scan already running."); fails with kNoAdapter without an
// adapter. A refusal by the adapter is logged at Error and clears the flag, so that the next start
// tries again; the start still succeeds. The flag stays set only while a scan was started. A start
// given up before its turn begins starts nothing.
asio::awaitable<Result<void>> start_in_turn(std::vector<Uuid> uuids, utils::AsyncMutex::Ticket turn,
                                            std::shared_ptr<ScanStart> start) {
  auto acquiring = turn.acquire();
  auto held = co_await std::move(acquiring);
  if (start->mark->called_off()) co_return Result<void>{};
  // From here the flag and the adapter's discovery change together: a give-up undoes the start
  // in its own turn, after this one.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::atomic<bool>& flag = scan_running_flag();
  if (flag.load()) co_return fail(kScanAlreadyRunning);
  // The facility does its adapter work on the module's own runtime; this task only waits.
  auto adapter = get_central_adapter();
  if (!adapter) co_return fail(kNoAdapter);
  // The scan's start is known before the flag lets results through: each result carries it.
  start->began = begin_scan(start->mark);
  flag.store(true);
  auto starting = adapter->start_scan(std::move(uuids));
  auto started = co_await std::move(starting);
  if (!started) {
    // A refused start leaves no scan running, so the next start may try again.
    flag.store(false);
    start->began = 0;
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to start scan: " + started.error().message);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> start_scan_of(std::vector<Uuid> uuids, utils::AsyncMutex::Ticket turn,
                                            std::shared_ptr<ScanStart> start) {
  auto starting = start_in_turn(std::move(uuids), std::move(turn), std::move(start));
  auto r = co_await std::move(starting);
  if (!r && r.error().message != kScanAlreadyRunning) co_return r;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> refused(std::string why) { co_return fail(std::move(why)); }

// A given-up start's undo, in the turn it took at the give-up: the scan that start began is
// stopped, unless it has ended or another has begun since.
asio::awaitable<void> stop_scan_of(std::shared_ptr<ScanStart> start, utils::AsyncMutex::Ticket turn) {
  auto acquiring = turn.acquire();
  auto held = co_await std::move(acquiring);
  std::atomic<bool>& flag = scan_running_flag();
  if (!flag.load() || !is_running_scan(start->began)) co_return;
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Stopping the scan of a given-up start");
  flag.store(false);
  if (auto adapter = get_central_adapter()) {
    auto stopping = adapter->stop_scan();
    (void)co_await std::move(stopping);
  }
}

asio::awaitable<Result<void>> stop_in_turn(utils::AsyncMutex::Ticket turn, std::shared_ptr<utils::CallOffMark> mark) {
  auto acquiring = turn.acquire();
  auto held = co_await std::move(acquiring);
  if (mark->called_off()) co_return Result<void>{};
  // Once its turn has begun a stop is carried out whole: the flag and the adapter never part.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::atomic<bool>& flag = scan_running_flag();
  if (!flag.load()) co_return Result<void>{};
  auto adapter = get_central_adapter();
  if (!adapter) {
    flag.store(false);
    end_scan_results();
    co_return fail(kNoAdapter);
  }
  // Whatever the adapter answers, no scan of ours runs afterwards.
  (void)co_await adapter->stop_scan();
  flag.store(false);
  end_scan_results();
  co_return Result<void>{};
}

asio::awaitable<void> nothing_to_undo() { co_return; }

asio::any_io_executor undo_executor() { return asio::make_strand(utils::get_runtime()->executor()); }

}  // namespace

utils::AsyncMutex& scan_turns() {
  static auto* turns = new utils::AsyncMutex();
  return *turns;
}

std::shared_ptr<const utils::CallOffMark> scan_origin() {
  RunningScan& scan = running_scan();
  std::lock_guard lock(scan.mutex);
  return scan.origin;
}

// Each takes its place in the scan's line at the call, in the order the calls were made; a
// start's give-up takes its own at the give-up.
utils::WithCallOff<Result<void>> start_scan(std::vector<std::string> uuid_texts) {
  auto start = std::make_shared<ScanStart>();
  // Parsed and logged at the call, as stop_scan logs: the record comes before the call's result.
  std::vector<Uuid> uuids;
  uuids.reserve(uuid_texts.size());
  for (const auto& text : uuid_texts) {
    auto uuid = parse_uuid(text);
    if (!uuid) {
      return utils::give_up_through(start->mark, refused("Invalid UUID: " + text), undo_executor(),
                                    [] { return nothing_to_undo(); });
    }
    uuids.push_back(*uuid);
  }
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "start_scan_with_uuids: " + uuid_list(uuids));
  auto operation = start_scan_of(std::move(uuids), scan_turns().reserve(), start);
  std::shared_ptr<utils::CallOffMark> mark = start->mark;
  return utils::give_up_through(std::move(mark), std::move(operation), undo_executor(),
                                [start = std::move(start)] { return stop_scan_of(start, scan_turns().reserve()); });
}

utils::WithCallOff<Result<void>> stop_scan() {
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "stop_scan");
  auto mark = std::make_shared<utils::CallOffMark>();
  auto operation = stop_in_turn(scan_turns().reserve(), mark);
  return utils::give_up_through(std::move(mark), std::move(operation), undo_executor(),
                                [] { return nothing_to_undo(); });
}

}  // namespace vexa::ble
