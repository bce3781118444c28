// Choosing the central adapter, keeping it, and owning the one event listener that runs on it.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <mutex>

#include "ble/operations.hpp"
#include "ble/task_control.hpp"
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

}  // namespace

std::shared_ptr<Central> central() {
  std::lock_guard lock(central_mutex);
  if (!central_cell()) central_cell() = platform_central();
  return central_cell();
}

void use_central(std::shared_ptr<Central> replacement) {
  std::lock_guard lock(central_mutex);
  central_cell() = std::move(replacement);
}

std::atomic<bool>& scan_running_flag() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::shared_ptr<Adapter> get_central_adapter() {
  BleCentralState& state = central_state();
  std::lock_guard lock(state.mutex);
  return state.adapter;
}

asio::awaitable<Result<void>> init_adapter_async() {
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

  std::shared_ptr<ListenerControl> replaced;
  {
    BleCentralState& state = central_state();
    std::lock_guard lock(state.mutex);
    state.adapter = chosen;
    VEXA_LOG(log::Level::Info, log_target::kBleLib, "Central adapter initialized.");
    // One listener per process: a running one on the same adapter stays, any other is ended, so
    // no event is ever handled twice.
    if (!state.listener || !state.listener->running() || state.listener->adapter_key != chosen->key()) {
      replaced = std::exchange(state.listener, std::make_shared<ListenerControl>(chosen->key()));
      auto runtime = utils::get_runtime();
      asio::co_spawn(asio::make_strand(runtime->executor()), run_central_event_listener(chosen, state.listener),
                     asio::detached);
    }
  }
  if (replaced) replaced->stop();
  co_return Result<void>{};
}

asio::awaitable<void> init_adapter() {
  auto r = co_await init_adapter_async();
  if (!r)
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to initialize central adapter: " + r.error().message);
}

}  // namespace vexa::ble
