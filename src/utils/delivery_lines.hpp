// The one way user code is reached: each source's items are delivered one at a time, in the order
// they were queued, on a delivery thread of the line's own (never a runtime's worker), with nothing
// of ours held, each after the records made before it was queued; a line that falls behind drops
// only what may be dropped, oldest first, and says how many it dropped where they would have been.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/delivery_threads.hpp"
#include "utils/forks.hpp"
#include "utils/logging.hpp"

namespace vexa::utils {

// Whether an item may be dropped when its line is full (a scan result, a log record) or must
// reach the user whatever the wait (a connection state, an upgrade's report).
enum class Fit : bool { kDroppable, kKept };

// What a set of lines does. Every hook runs on the line's delivery thread, outside the lines' lock.
template <class Key, class Item>
struct DeliveryHooks {
  // Delivers one item. `dropped` counts the items of its line dropped right before it.
  std::function<void(const Key&, Item&&, std::size_t dropped)> run;
  // Runs up to `batch_size` deliveries in a row, e.g. under one take of a lock that each delivery
  // would take anyway; none runs them as they are.
  std::function<void(const std::function<void()>&)> around_batch;
  // Items of one line waiting beyond which the oldest droppable one goes. Kept items are never
  // dropped: only they can take a line past its bound.
  std::size_t bound = 1024;
  std::size_t batch_size = 1;
  // The threads that deliver: a line of callables, or the line of records on their way to logging.
  DeliveryPool pool = DeliveryPool::kCallables;
};

// Lines of deliveries, one per key (a peripheral, an upgrade, a parser, the workers). A line exists
// while it has items waiting or being delivered, and holds one delivery thread for that time: user
// code that waits, for the SDK or for anything else, holds up its own line and nothing else, however
// many lines do so at once. Made with make_delivery_lines and shared by the tasks that deliver.
template <class Key, class Item>
class DeliveryLines : public std::enable_shared_from_this<DeliveryLines<Key, Item>> {
 public:
  explicit DeliveryLines(DeliveryHooks<Key, Item> hooks) : hooks_(std::move(hooks)) {}
  DeliveryLines(const DeliveryLines&) = delete;
  DeliveryLines& operator=(const DeliveryLines&) = delete;
  // Only once no task holds it: each task holds its lines.
  ~DeliveryLines() { delete state_.load(); }

  // Queues `item` behind the line's earlier ones and returns at once; starts the line's delivery
  // when it was idle. Any thread, under any lock of the caller's: nothing here waits for user code.
  // A line of callables delivers the item once the records made before this push have reached
  // their handlers, as a call's result comes after its records (a handler that holds them for
  // long is gone past, as by the call's result).
  void push(const Key& key, Item item, Fit fit) {
    const std::uint64_t records = hooks_.pool == DeliveryPool::kCallables ? log::records_mark() : 0;
    bool start = false;
    std::optional<Waiting> gone;  // let go after the lock: its end may run code that pushes again
    {
      State& all = state();
      std::lock_guard lock(all.mutex);
      Line& line = all.lines[key];
      line.waiting.push_back(Waiting{std::move(item), fit, 0, records});
      if (line.waiting.size() > hooks_.bound) gone = drop_oldest(line);
      start = !line.running;
      line.running = true;
    }
    if (start) post(key);
  }

  // How many lines have items waiting or being delivered, and whether `key`'s has (snapshots).
  std::size_t busy_lines() const {
    State& all = state();
    std::lock_guard lock(all.mutex);
    return all.lines.size();
  }
  bool busy(const Key& key) const {
    State& all = state();
    std::lock_guard lock(all.mutex);
    return all.lines.contains(key);
  }

 private:
  struct Waiting {
    Item item;
    Fit fit;
    std::size_t dropped_before;
    std::uint64_t records;  // the mark of the records made before it was queued
  };
  struct Line {
    std::deque<Waiting> waiting;
    bool running = false;  // a task delivers the line, or is posted to
  };

  // Under the lock, the item just pushed last: the oldest droppable item before it gives its place,
  // and its count (its own drops with it) goes to the item behind it, where the user is told.
  static std::optional<Waiting> drop_oldest(Line& line) {
    const auto last = std::prev(line.waiting.end());
    for (auto it = line.waiting.begin(); it != last; ++it) {
      if (it->fit != Fit::kDroppable) continue;
      std::optional<Waiting> gone(std::move(*it));
      it = line.waiting.erase(it);
      it->dropped_before += gone->dropped_before + 1;
      return gone;
    }
    return std::nullopt;
  }

  void post(const Key& key) {
    run_on_delivery_thread([self = this->shared_from_this(), key] { self->deliver(key); }, hooks_.pool);
  }

  void deliver(const Key& key) {
    std::vector<Waiting> batch;
    std::uint64_t records = 0;
    // The line keeps its thread until it is empty: a thread of its own costs no one else anything.
    for (;;) {
      {
        State& all = state();
        std::unique_lock lock(all.mutex);
        auto it = all.lines.find(key);
        if (it == all.lines.end()) return;  // left behind by a fork
        Line& line = it->second;
        if (line.waiting.empty()) {
          auto node = all.lines.extract(it);  // the key goes after the lock
          lock.unlock();
          return;
        }
        const std::size_t n = std::min(line.waiting.size(), std::max<std::size_t>(hooks_.batch_size, 1));
        for (std::size_t i = 0; i < n; ++i) {
          records = std::max(records, line.waiting.front().records);
          batch.push_back(std::move(line.waiting.front()));
          line.waiting.pop_front();
        }
      }
      // Outside every lock of ours: the records' way to their handlers may need one.
      log::wait_for_records(std::exchange(records, 0));
      auto run_batch = [&] {
        for (Waiting& w : batch) {
          // A delivery that fails ends there; the next one is delivered all the same. Only
          // standard exceptions are caught: a thread's forced unwind passes.
          try {
            hooks_.run(key, std::move(w.item), w.dropped_before);
          } catch (const std::exception&) {
          }
        }
      };
      if (hooks_.around_batch) {
        hooks_.around_batch(run_batch);
      } else {
        run_batch();
      }
      batch.clear();
    }
  }

  // The lines with their lock. A forked child starts with none: its parent's tasks do not run
  // there, and the lock may have been copied held; what the parent had queued stays behind, unfreed.
  struct State {
    explicit State(unsigned generation) : generation(generation) {}
    const unsigned generation;
    std::mutex mutex;
    std::map<Key, Line> lines;
  };
  State& state() const {
    State* now = state_.load();
    if (now->generation == fork_generation()) return *now;
    auto* fresh = new State(fork_generation());
    if (state_.compare_exchange_strong(now, fresh)) return *fresh;
    delete fresh;
    return *now;
  }

  DeliveryHooks<Key, Item> hooks_;
  mutable std::atomic<State*> state_{new State(fork_generation())};
};

template <class Key, class Item>
std::shared_ptr<DeliveryLines<Key, Item>> make_delivery_lines(DeliveryHooks<Key, Item> hooks) {
  return std::make_shared<DeliveryLines<Key, Item>>(std::move(hooks));
}

}  // namespace vexa::utils
