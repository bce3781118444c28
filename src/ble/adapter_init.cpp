// Choosing the central adapter, keeping it, and owning the one event listener that runs on it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <mutex>

#include "ble/operations.hpp"
#include "ble/task_control.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::ble {

namespace {

struct BleCentralState {
  std::mutex mutex;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ListenerControl> listener;
};

BleCentralState& central_state() {
  static auto* state = new BleCentralState();
  return *state;
}

std::mutex central_mutex;
std::shared_ptr<Central>& central_cell() {
  static auto* cell = new std::shared_ptr<Central>();
  return *cell;
}

// When the central was first used; read without the mutex, which a fork may copy as held. Marked
// before the mutex is taken, so a child forked while a parent thread holds it finds the mark.
utils::ForkMark central_used;
const utils::ForkRule central_rule("the BLE central and its D-Bus connection", utils::InChild::Refused);

}  // namespace

std::shared_ptr<Central> central() {
  central_used.mark();
  std::lock_guard lock(central_mutex);
  if (!central_cell()) central_cell() = platform_central();
  return central_cell();
}

void use_central(std::shared_ptr<Central> replacement) {
  central_used.mark();
  std::lock_guard lock(central_mutex);
  central_cell() = std::move(replacement);
}

bool central_used_before_fork() { return central_used.from_parent(); }

std::atomic<bool>& scan_running_flag() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::shared_ptr<Adapter> get_central_adapter() {
  BleCentralState& state = central_state();
  std::lock_guard lock(state.mutex);
  return state.adapter;
}

asio::awaitable<Result<void>> init_adapter_async(std::shared_ptr<const utils::CallOffMark> mark) {
  std::shared_ptr<Central> facility = central();
  auto adapters = co_await facility->adapters();
  if (!adapters) co_return std::unexpected(adapters.error());
  if (adapters->empty()) co_return fail("No Bluetooth adapters found.");
  std::shared_ptr<Adapter> chosen = adapters->front();
  auto info = co_await chosen->adapter_info();
  if (!info) co_return std::unexpected(info.error());
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Using adapter: " + *info);
  for (std::size_t i = 1; i < adapters->size(); ++i) {
    auto other = co_await (*adapters)[i]->adapter_info();
    if (!other) co_return std::unexpected(other.error());
    VEXA_LOG(log::Level::Debug, log_target::kBleLib, "Other adapter: " + *other);
  }

  // Scans take turns with the choice, so that no start sets the flag between its clearing and a
  // new adapter's use.
  auto locking = scan_turns().lock();
  auto turn = co_await std::move(locking);
  // Given up before it chose, it changes nothing; a choice made stands whole (the adapter is the
  // module's from then on, which later calls use).
  if (mark && mark->called_off()) co_return Result<void>{};
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::shared_ptr<Adapter> previous;
  std::shared_ptr<ListenerControl> started;
  std::shared_ptr<ListenerControl> replaced;
  bool was_scanning = false;
  {
    BleCentralState& state = central_state();
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.adapter, chosen);
    // One listener per process: a running one on the same adapter stays, any other is ended, so
    // no event is ever handled twice. A new listener means a new adapter, or the old one come
    // back: no scan of ours runs on it.
    if (!state.listener || !state.listener->running() || state.listener->adapter_key != chosen->key()) {
      started = std::make_shared<ListenerControl>(chosen->key());
      replaced = std::exchange(state.listener, started);
      was_scanning = scan_running_flag().exchange(false);
    }
  }
  // Logged only now: a record may wait for the interpreter lock, which a thread waiting for the
  // state's mutex may hold.
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Central adapter initialized.");
  if (started) {
    auto runtime = utils::get_runtime();
    asio::co_spawn(asio::make_strand(runtime->executor()), run_central_event_listener(chosen, started), asio::detached);
  }
  if (replaced) replaced->stop();
  // The adapter we leave may still be discovering for us; nothing would ever stop it.
  if (was_scanning && previous && previous->key() != chosen->key()) {
    auto stop = previous->stop_scan();
    (void)co_await std::move(stop);
  }
  co_return Result<void>{};
}

void scan_ended_on(const std::shared_ptr<ListenerControl>& control) {
  BleCentralState& state = central_state();
  std::lock_guard lock(state.mutex);
  if (state.listener == control) scan_running_flag().store(false);
}

namespace {

asio::awaitable<void> init_adapter_logged(std::shared_ptr<const utils::CallOffMark> mark) {
  auto r = co_await init_adapter_async(std::move(mark));
  if (!r)
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to initialize central adapter: " + r.error().message);
}

asio::awaitable<void> nothing_to_undo() { co_return; }

}  // namespace

utils::WithCallOff<void> init_adapter() {
  auto mark = std::make_shared<utils::CallOffMark>();
  auto operation = init_adapter_logged(mark);
  return utils::give_up_through(std::move(mark), std::move(operation),
                                asio::make_strand(utils::get_runtime()->executor()), [] { return nothing_to_undo(); });
}

}  // namespace vexa::ble
