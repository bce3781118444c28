// The process-wide lines of resources, by key.
#include "utils/resource_lines.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "utils/error.hpp"
#include "utils/forks.hpp"
#include "utils/runtime.hpp"

namespace vexa::utils {

namespace {

// A line goes when nobody has a place in it: keys are as many as paths ever opened, lines only as
// many as are in use.
struct Lines {
  ProcessLock lock;
  std::map<std::string, std::weak_ptr<AsyncMutex>> by_key;
};

// Never destroyed: a worker may take a place while the process exits.
Lines*& lines() {
  static Lines* made = new Lines();
  return made;
}

// The parent's lines order the parent's opens and undos, which the child has not inherited: a child
// starts with none (the parent's are left to leak, as their mutexes may have been held).
void fresh_lines() { lines() = new Lines(); }

ForkRule fork_rule("resource lines", InChild::Reset, &fresh_lines);

std::shared_ptr<AsyncMutex> line_of(const std::string& key) {
  Lines& all = *lines();
  std::lock_guard lock(all.lock);
  std::weak_ptr<AsyncMutex>& entry = all.by_key[key];
  std::shared_ptr<AsyncMutex> line = entry.lock();
  if (!line) {
    line = std::make_shared<AsyncMutex>();
    entry = line;
  }
  // Prunes lines nobody holds, a few at a time, so that the map stays as small as the lines in use.
  for (auto it = all.by_key.begin(); it != all.by_key.end();) {
    if (it->second.expired()) {
      it = all.by_key.erase(it);
    } else {
      ++it;
    }
  }
  return line;
}

}  // namespace

ResourceTurn ResourceTurn::take(const std::string& key) {
  std::shared_ptr<AsyncMutex> line = line_of(key);
  AsyncMutex::Ticket ticket = line->reserve();
  return ResourceTurn(std::move(line), std::move(ticket));
}

asio::awaitable<ResourceTurn::Held> ResourceTurn::acquire() {
  if (!ticket_) breakdown("a resource turn was acquired twice");
  std::unique_ptr<AsyncMutex::Ticket> ticket = std::move(ticket_);
  std::shared_ptr<AsyncMutex> line = line_;
  auto guard = co_await ticket->acquire();
  co_return Held(std::move(line), std::move(guard));
}

ResourceTurn::Held ResourceTurn::acquire_blocking() {
  if (!ticket_) breakdown("a resource turn was acquired twice");
  std::promise<Held> turn;
  std::future<Held> arrived = turn.get_future();
  asio::co_spawn(
      bridge_runtime().executor(),
      [place = std::move(*this), turn = std::move(turn)]() mutable -> asio::awaitable<void> {
        auto held = co_await place.acquire();
        turn.set_value(std::move(held));
      },
      asio::detached);
  return arrived.get();
}

}  // namespace vexa::utils
