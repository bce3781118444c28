// The process-wide lines of resources, by key.
#include "utils/resource_lines.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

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

// A port is one resource whatever name reaches it: a link under /dev/serial/by-id, a path with a
// doubled slash and the device path lead to one device, and the lock that refuses a second open is
// on that device. So the line is the device's, told by its number (or by the file's identity, for
// a name that is no device), looked up at the call. A name that leads nowhere keeps its text: its
// calls fail alike, and are ordered among themselves.
std::string line_key(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return "name " + name;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return (S_ISCHR(st.st_mode) ? "char " : "block ") + std::to_string(st.st_rdev);
  return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::shared_ptr<AsyncMutex> line_of(const std::string& name) {
  const std::string key = line_key(name);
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

std::size_t ResourceTurn::waiting(const std::string& name) {
  const std::string key = line_key(name);
  Lines& all = *lines();
  std::shared_ptr<AsyncMutex> line;
  {
    std::lock_guard lock(all.lock);
    auto it = all.by_key.find(key);
    if (it != all.by_key.end()) line = it->second.lock();
  }
  return line ? line->waiting() : 0;
}

ResourceTurn ResourceTurn::take(const std::string& name) {
  std::shared_ptr<AsyncMutex> line = line_of(name);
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
