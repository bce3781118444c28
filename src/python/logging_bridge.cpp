#include "python/logging_bridge.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "python/py.hpp"
#include "utils/delivery_threads.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
    case log::Level::Off: break;
  }
  return 0;
}

// The time a record is made, as Python's time.time_ns() counts it.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A record that waits to be handed to Python, or (`dropped` > 0) the count of the records dropped
// right after the ones before it, because too many waited.
struct HeldRecord {
  log::Level level;
  std::string target;
  std::string message;
  const char* file;
  int line;
  std::int64_t made_ns;
  std::size_t dropped = 0;
};

// At most this many records, and this much text, wait in one queue: a call that logs per frame of
// a long noisy read must not hold memory in proportion to the data.
constexpr std::size_t kHeldMax = 1000;
constexpr std::size_t kHeldBytesMax = std::size_t{1} << 20;

// Records that wait, oldest first. Once it is full, the records that follow are only counted, in
// one record that takes their place.
class HeldQueue {
 public:
  // Returns how many items the queue grew by (0 or 1).
  std::size_t push(HeldRecord&& r) {
    const std::size_t bytes = r.target.size() + r.message.size();
    if (kept_ >= kHeldMax || bytes_ + bytes > kHeldBytesMax) {
      if (!items_.empty() && items_.back().dropped > 0) {
        ++items_.back().dropped;
        return 0;
      }
      items_.push_back(HeldRecord{log::Level::Warn, {}, {}, nullptr, 0, r.made_ns, 1});
      return 1;
    }
    items_.push_back(std::move(r));
    ++kept_;
    bytes_ += bytes;
    return 1;
  }
  std::optional<HeldRecord> pop() {
    if (items_.empty()) return std::nullopt;
    HeldRecord r = std::move(items_.front());
    items_.pop_front();
    if (r.dropped == 0) {
      --kept_;
      bytes_ -= r.target.size() + r.message.size();
    }
    return r;
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<HeldRecord> items_;
  std::size_t kept_ = 0;
  std::size_t bytes_ = 0;
};

std::string entry_dropped_text(std::size_t n) {
  return "Dropped " + std::to_string(n) + " records made inside one call: at most " + std::to_string(kHeldMax) +
         " wait for the call to return";
}

// Records made outside entry points that wait for logging, at most.
constexpr std::size_t kWorkerRecordsWaiting = 16384;

std::string worker_dropped_text(std::size_t n) {
  return "Dropped " + std::to_string(n) + " records of workers that logging fell behind: at most " +
         std::to_string(kWorkerRecordsWaiting) + " wait to reach it";
}

// The workers' records queued, and those handed over or dropped, since the start: the exit waits
// for the ones made before it.
std::atomic<std::uint64_t> worker_records_made{0};
std::atomic<std::uint64_t> worker_records_done{0};

// A forked child starts with fresh delivery lines: the parent's records still on its line are the
// parent's to deliver, and the child's exit must not wait for them.
void forget_the_parents_worker_records() { worker_records_done.store(worker_records_made.load()); }
const utils::ForkRule worker_records_rule("the workers' records on their way to logging", utils::InChild::Reset,
                                          &forget_the_parents_worker_records);

// A call's result, held back until its records have reached logging: released where the records'
// line comes to it.
struct HeldResult {
  std::atomic<bool> released{false};
  std::move_only_function<void()> then;

  explicit HeldResult(std::move_only_function<void()> f) : then(std::move(f)) {}
  void release() {
    if (!released.exchange(true)) then();
  }
};

// One item of the records' line: a record, or the result of a call whose records are all before it.
struct LineItem {
  HeldRecord record;
  std::shared_ptr<HeldResult> result;
};

// The call whose turn runs on this thread, if any (CallRecordsHere).
thread_local CallRecords* t_call = nullptr;

// Records made inside an entry point wait in their thread's queue for the entry point to return
// (hand_over_entry_records): a handler may let the interpreter lock go, and a thread that the
// interpreter ends at exit is unwound from there, through frames of ours that could not pass the
// unwind on.
thread_local HeldQueue t_entry;

// Of the errors that handlers raised for the caller to raise, the first is kept.
void keep_first(Ref& interrupt, Ref raised) {
  if (raised && !interrupt) interrupt = std::move(raised);
}

// Reports a handler's error as the interpreter reports one it cannot raise, unless `take` and it
// is no Exception (KeyboardInterrupt, SystemExit): that one is returned for the caller to raise.
// The error is cleared.
Ref report_or_take(PyObject* logger, bool take) {
  if (take && !PyErr_ExceptionMatches(PyExc_Exception)) return fetch_error();
  PyErr_WriteUnraisable(logger);
  if (PyErr_Occurred()) PyErr_Clear();
  return Ref();
}

class PythonLoggingSink final : public log::Sink {
 public:
  explicit PythonLoggingSink(Ref logging) : logging_(std::move(logging)) {}
  // Never destroyed: made once for the life of the process.
  ~PythonLoggingSink() noexcept override = default;

  void write(log::Level level, std::string_view target, std::string_view message, const char* file,
             int line) noexcept override {
    // A target whose logger is known to drop this level costs no interpreter lock: workers that
    // log often must not queue for the lock behind Python code only to have the record dropped.
    if (known_to_drop(target, python_level(level))) return;
    const std::int64_t made = now_ns();
    if (EntryScope::active_here()) {
      hold_for_entry(level, target, message, file, line, made);
    } else if (!t_call || !hold_for_call(*t_call, level, target, message, file, line, made)) {
      write_from_worker(level, target, message, file, line, made);
    }
  }

  Ref deliver(const HeldRecord& r, bool take_interrupts) {
    if (r.dropped > 0) {
      return deliver(r.level, log_target::kLoggingBridge, entry_dropped_text(r.dropped), r.file, r.line, r.made_ns,
                     take_interrupts);
    }
    return deliver(r.level, r.target, r.message, r.file, r.line, r.made_ns, take_interrupts);
  }

  // Runs the handlers of one record; returns an error of theirs that is no Exception when
  // `take_interrupts`, cleared, and reports any other.
  Ref deliver(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
              std::int64_t made_ns, bool take_interrupts) {
    PyObject* logger = nullptr;
    try {
      emit(level, target, message, file, line, made_ns, logger);
    } catch (const ErrorSet&) {
      if (PyErr_Occurred()) return report_or_take(logger, take_interrupts);
    } catch (const std::exception&) {
      if (PyErr_Occurred()) PyErr_Clear();
    }
    return Ref();
  }

 private:
  struct Logger {
    Ref logger;
    int enabled_from;  // the most verbose Python level the logger was enabled for
  };

  // A record made inside an entry point waits in this thread's queue for the call to return.
  static void hold_for_entry(log::Level level, std::string_view target, std::string_view message, const char* file,
                             int line, std::int64_t made) noexcept {
    try {
      t_entry.push(HeldRecord{level, std::string(target), std::string(message), file, line, made});
    } catch (const std::bad_alloc&) {
    }
  }

  static bool hold_for_call(CallRecords& call, log::Level level, std::string_view target, std::string_view message,
                            const char* file, int line, std::int64_t made) noexcept {
    try {
      return call.hold(level, target, message, file, line, made);
    } catch (const std::bad_alloc&) {
      return true;
    }
  }

  // Any other thread's record goes to logging through the records' line, never from where it was
  // made: the thread may hold a turn or a lock that a handler's own call to the SDK needs.
 public:
  static void write_from_worker(log::Level level, std::string_view target, std::string_view message, const char* file,
                                int line, std::int64_t made) noexcept {
    try {
      queue_record(HeldRecord{level, std::string(target), std::string(message), file, line, made});
    } catch (const std::bad_alloc&) {
    }
  }
  static void queue_record(HeldRecord&& r);
  // Behind every record queued so far: `result` is released where they have reached logging.
  static void queue_result(std::shared_ptr<HeldResult> result);

  std::uint64_t mark() noexcept override;
  void wait_for(std::uint64_t mark) noexcept override;

 private:
  // Runs under the interpreter lock, which also guards the cache.
  Logger& logger_for(std::string_view target) {
    std::string key(target);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::string dotted;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key.compare(i, 2, "::") == 0) {
        dotted += '.';
        ++i;
      } else {
        dotted += key[i];
      }
    }
    Ref get_logger = getattr(logging_.get(), "getLogger");
    Ref logger = Ref::check(call1(get_logger.get(), str(dotted).get()));
    int enabled_from = 1000;
    for (int lvl : {5, 10, 20, 30, 40}) {
      Ref r = Ref::check(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", lvl));
      if (PyObject_IsTrue(r.get()) == 1) {
        enabled_from = lvl;
        break;
      }
    }
    {
      std::unique_lock lock(levels_mutex_);
      levels_.emplace(key, enabled_from);
    }
    return cache_.emplace(std::move(key), Logger{std::move(logger), enabled_from}).first->second;
  }

  bool known_to_drop(std::string_view target, int py_level) const {
    std::shared_lock lock(levels_mutex_);
    auto it = levels_.find(target);
    return it != levels_.end() && py_level < it->second;
  }

  void emit(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
            std::int64_t made_ns, PyObject*& logger) {
    Logger& entry = logger_for(target);
    logger = entry.logger.get();
    int lvl = python_level(level);
    if (lvl < entry.enabled_from) return;
    Ref name = getattr(entry.logger.get(), "name");
    // Text that is not UTF-8 (a device's own strings) still reaches Python, with replacement
    // characters, as the SDK's other texts do.
    Ref msg = Ref::check(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    Ref record = Ref::check(PyObject_CallMethod(entry.logger.get(), "makeRecord", "OisiO()O", name.get(), lvl,
                                                file ? file : "", line, msg.get(), Py_None));
    set_made_time(record.get(), made_ns);
    Ref done = Ref::check(PyObject_CallMethod(entry.logger.get(), "handle", "O", record.get()));
  }

  // makeRecord stamps the time it runs; a record that waited keeps the time it was made.
  // relativeCreated moves with it, counted from wherever this Python version counts it.
  static void set_made_time(PyObject* record, std::int64_t made_ns) {
    const double created = static_cast<double>(made_ns) / 1e9;
    Ref stamped = getattr(record, "created");
    Ref relative = getattr(record, "relativeCreated");
    const double was = PyFloat_AsDouble(stamped.get());
    const double relative_was = PyFloat_AsDouble(relative.get());
    if (PyErr_Occurred()) throw_error_set();
    const double msecs = static_cast<double>((made_ns % 1'000'000'000) / 1'000'000);
    set_float(record, "created", created);
    set_float(record, "msecs", msecs);
    set_float(record, "relativeCreated", relative_was + (created - was) * 1000.0);
  }

  static void set_float(PyObject* obj, const char* name, double value) {
    Ref number = Ref::check(PyFloat_FromDouble(value));
    if (PyObject_SetAttrString(obj, name, number.get()) < 0) throw_error_set();
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Ref logging_;
  std::unordered_map<std::string, Logger> cache_;  // guarded by the interpreter lock
  // The cached levels again, readable without the interpreter lock.
  mutable utils::ProcessSharedLock levels_mutex_;  // taken around a fork
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> levels_;
};

// Set once, under the interpreter lock, before the sink is installed: a record that waits was
// written to it, so whoever hands records over finds it set.
PythonLoggingSink* g_sink = nullptr;

// One line for every record made outside entry points, a call's or no call's, handed to logging
// in the order they were made, whichever thread made them; a call's result waits on it behind the
// call's records. It is delivered by one thread at a time, none that a callable may hold, under one
// take of the interpreter lock per batch. A handler that falls behind loses the oldest records,
// never the newest (a stream's end), and the next item says how many went; results are never
// dropped.
//
// A handler may hold its record for as long as it likes (it waits for the SDK inside its own lock,
// for a call whose records need that handler: that would be for ever). Its record has reached
// logging; the ones behind it need not wait for it. So while the line holds the interpreter lock
// and one record stays in its handlers for kStalledTicks ticks in a row, another thread takes the
// line on from the next item, and the held one ends once its handler returns. Until an item comes
// out of its handlers again, results (and callables, which wait for the records made before them
// as results do) do not wait for the records before them: the handler may be waiting for one of
// those very results, and the records behind it would each hold the line a while in the same
// handler. Only one thread is left behind at a time: the next one would only wait for the same
// handler's lock, and each thread left there runs that handler in turn, at exit too. A line that
// has not yet got the interpreter lock is only slow, and a tick that fired late (a stopped process)
// counts for nothing: neither says anything about the handler.
//
// At exit the line is closed: what still waits on it is dropped and counted, results go to their
// loops, and later records are only counted.
class RecordsLine {
 public:
  static RecordsLine& get() {
    static auto* line = new RecordsLine();
    return *line;
  }

  // Queues `item` and, when the line was idle, starts its delivery. With `watched`, the line is
  // watched from now on even where it started before any runtime was built (an item that a call's
  // result waits for needs a watch; until then the line is watched only once it starts with the
  // bridge runtime built, so that a program that only logs builds none).
  void push(LineItem&& item, bool watched) {
    const bool kept = item.result != nullptr;
    std::optional<Waiting> gone;  // let go after the lock
    std::uint64_t start = 0;
    {
      State& st = state();
      std::unique_lock lock(st.mutex);
      if (st.closed) {
        // The exit has given up on the line: a record is counted, a result goes on (see above).
        if (!kept) {
          ++st.dropped_at_exit;
          worker_records_done.fetch_add(1);
        }
        lock.unlock();
        if (kept) item.result->release();
        return;
      }
      if (kept && st.stalled) {
        // A handler holds the line: the result goes ahead of its records (see above).
        lock.unlock();
        item.result->release();
        return;
      }
      const std::uint64_t seq = kept ? 0 : st.pushed.load(std::memory_order_relaxed) + 1;
      st.items.push_back(Waiting{std::move(item), 0, seq});
      if (!kept) st.pushed.store(seq, std::memory_order_release);
      if (!kept && ++st.records > kWorkerRecordsWaiting) gone = drop_oldest(st);
      if (!st.running) {
        st.running = true;
        start = ++st.turn;
      }
    }
    if (start) utils::run_on_delivery_thread([this, start] { deliver(start); }, utils::DeliveryPool::kRecords);
    if (watched || (start && utils::bridge_runtime_built())) watch();
  }

  // The records queued so far, as a mark for wait_for; no lock.
  std::uint64_t mark() { return state().pushed.load(std::memory_order_acquire); }

  // Waits until the records up to `mark` are out of their handlers (dropped ones too), the line is
  // held by a handler (as a result goes ahead, so does the caller), or the exit has closed it.
  void wait_for(std::uint64_t mark) {
    State& st = state();
    std::unique_lock lock(st.mutex);
    if (past(st, mark)) return;
    // A held handler is seen only by the watch.
    lock.unlock();
    watch();
    lock.lock();
    ++st.waiters;
    st.moved.wait(lock, [&] { return past(st, mark); });
    --st.waiters;
  }

  // At exit, once the records made before it have had their time: what still waits is dropped
  // and counted, results go to their loops, and the threads in handlers stop after their item.
  void close() {
    std::vector<std::shared_ptr<HeldResult>> results;  // released after the lock
    {
      State& st = state();
      std::lock_guard lock(st.mutex);
      st.closed = true;
      for (Waiting& w : st.items) {
        if (w.item.result) {
          results.push_back(std::move(w.item.result));
        } else {
          ++st.dropped_at_exit;
          worker_records_done.fetch_add(1);
        }
      }
      st.items.clear();
      st.records = 0;
      st.moved.notify_all();
    }
    for (auto& result : results) result->release();
  }

  std::size_t dropped_at_exit() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    return st.dropped_at_exit;
  }

  // Threads of the line that hold the interpreter lock right now (a snapshot): the exit tells them
  // from the callables it waits for first.
  int holding_the_lock() { return state().holding.load(); }

 private:
  struct Waiting {
    LineItem item;
    std::size_t dropped_before;
    std::uint64_t seq;  // a record's number on the line, from 1; 0 for a result
  };
  struct State {
    explicit State(unsigned generation) : generation(generation) {}
    const unsigned generation;
    std::mutex mutex;
    std::deque<Waiting> items;
    std::size_t records = 0;               // of the items, those that may be dropped
    bool running = false;                  // a thread delivers the line, or is on its way to
    std::uint64_t turn = 0;                // the number of the thread that delivers it; the others end
    std::uint64_t taken = 0;               // items taken since the start
    bool in_handlers = false;              // the item last taken is in its handlers, the lock held
    std::size_t left_behind = 0;           // threads whose handler held them when the line went on
    bool watched = false;                  // a watch ticks
    bool stalled = false;                  // a handler held the line until it was taken on; no item has
                                           // come out of its handlers since
    std::atomic<std::uint64_t> pushed{0};  // the number of the last record queued
    std::uint64_t removed = 0;             // the number of the last record taken or dropped
    std::uint64_t in_handlers_seq = 0;     // the number of the record in its handlers, if any
    std::size_t waiters = 0;               // threads in wait_for
    std::condition_variable moved;         // the line moved on, for wait_for
    bool closed = false;                   // by the exit
    std::size_t dropped_at_exit = 0;
    std::atomic<int> holding{0};  // threads of the line that hold the interpreter lock
  };

  // Under the lock: whether every record up to `mark` has left the line and its handlers, or the
  // line goes on without them.
  static bool past(const State& st, std::uint64_t mark) {
    if (st.closed || st.stalled) return true;
    if (st.removed < mark) return false;
    return !(st.in_handlers && st.in_handlers_seq != 0 && st.in_handlers_seq <= mark);
  }
  static void moved_on(State& st) {
    if (st.waiters > 0) st.moved.notify_all();
  }

  static constexpr std::size_t kBatch = 64;
  static constexpr std::chrono::milliseconds kStallTick{250};
  static constexpr int kStalledTicks = 4;
  // Threads left in their handlers at once beyond which the line waits for one of them.
  static constexpr std::size_t kLeftBehindMax = 1;

  // Under the lock, the record just pushed last: the oldest record before it gives its place, and
  // its count (its own drops with it) goes to the item behind it, where the user is told.
  static std::optional<Waiting> drop_oldest(State& st) {
    const auto last = std::prev(st.items.end());
    for (auto it = st.items.begin(); it != last; ++it) {
      if (it->item.result) continue;
      std::optional<Waiting> gone(std::move(*it));
      it = st.items.erase(it);
      it->dropped_before += gone->dropped_before + 1;
      --st.records;
      st.removed = std::max(st.removed, gone->seq);
      moved_on(st);
      worker_records_done.fetch_add(1);
      return gone;
    }
    return std::nullopt;
  }

  void deliver(std::uint64_t turn) {
    State& st = state();
    for (bool more = true; more;) {
      Gil gil;
      const bool to_logging = static_cast<bool>(gil);  // none once the interpreter finalizes
      struct Holding {
        std::atomic<int>* count;
        explicit Holding(std::atomic<int>* c) : count(c) {
          if (count) count->fetch_add(1);
        }
        ~Holding() {
          if (count) count->fetch_sub(1);
        }
      } holding(to_logging ? &st.holding : nullptr);
      PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
      if (to_logging) PyErr_Fetch(&type, &value, &tb);
      for (std::size_t n = 0; n < kBatch; ++n) {
        Waiting w;
        {
          std::lock_guard lock(st.mutex);
          if (st.turn != turn) {  // taken on by another thread while a handler held this one
            --st.left_behind;
            more = false;
            break;
          }
          if (st.items.empty()) {  // closed at exit, or all delivered
            st.running = false;
            st.in_handlers = false;
            moved_on(st);
            more = false;
            break;
          }
          w = std::move(st.items.front());
          st.items.pop_front();
          if (!w.item.result) --st.records;
          ++st.taken;
          st.removed = std::max(st.removed, w.seq);
          st.in_handlers = to_logging;
          st.in_handlers_seq = w.seq;
        }
        run(std::move(w), to_logging);
        std::lock_guard lock(st.mutex);
        if (st.turn == turn) {
          st.in_handlers = st.stalled = false;
          moved_on(st);
        }
      }
      if (to_logging) {
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Restore(type, value, tb);
      }
    }
  }

  static void run(Waiting&& w, bool to_logging) {
    struct Done {
      std::size_t n;
      ~Done() { worker_records_done.fetch_add(n); }
    } done{w.item.result ? 0u : 1u};
    const LineItem& item = w.item;
    if (w.dropped_before > 0 && to_logging) {
      g_sink->deliver(log::Level::Warn, log_target::kLoggingBridge, worker_dropped_text(w.dropped_before), nullptr, 0,
                      item.result ? now_ns() : item.record.made_ns, /*take_interrupts=*/false);
    }
    if (item.result) {
      item.result->release();
    } else if (to_logging) {
      g_sink->deliver(item.record, /*take_interrupts=*/false);  // no caller to raise an interrupt to
    }
  }

  // Ticks while the line runs; takes the line on from a handler that holds it.
  void watch() {
    State& st = state();
    {
      std::lock_guard lock(st.mutex);
      if (st.watched) return;
      st.watched = true;
    }
    tick(st.taken, 0);
  }

  void tick(std::uint64_t seen, int quiet_ticks) {
    try {
      auto timer = std::make_shared<asio::steady_timer>(utils::bridge_runtime().context(), kStallTick);
      const auto due = std::chrono::steady_clock::now() + kStallTick;
      timer->async_wait([this, timer, seen, quiet_ticks, due](const std::error_code&) {
        State& st = state();
        const bool overslept = std::chrono::steady_clock::now() - due > kStallTick;
        std::uint64_t go_on = 0;
        std::uint64_t now = 0;
        int quiet = 0;
        std::vector<std::shared_ptr<HeldResult>> ahead;  // released after the lock
        {
          std::lock_guard lock(st.mutex);
          if (!st.running) {
            st.watched = false;
            return;
          }
          now = st.taken;
          if (st.in_handlers && now == seen) quiet = quiet_ticks + (overslept ? 0 : 1);
          if (quiet >= kStalledTicks && !st.stalled) {
            // Whether or not the line can be taken on, what waits for the records goes ahead.
            st.stalled = true;
            moved_on(st);
            for (auto it = st.items.begin(); it != st.items.end();) {
              if (!it->item.result) {
                ++it;
                continue;
              }
              ahead.push_back(std::move(it->item.result));
              it = st.items.erase(it);
            }
          }
          if (quiet >= kStalledTicks && st.left_behind < kLeftBehindMax) {
            ++st.left_behind;
            st.in_handlers = false;
            go_on = ++st.turn;
            quiet = 0;
          }
        }
        for (auto& result : ahead) result->release();
        if (go_on) utils::run_on_delivery_thread([this, go_on] { deliver(go_on); }, utils::DeliveryPool::kRecords);
        tick(now, quiet);
      });
    } catch (const std::exception&) {
      std::lock_guard lock(state().mutex);
      state().watched = false;  // the next start of the line watches again
    }
  }

  // A forked child starts with an empty line: the parent's records are the parent's to deliver,
  // and the lock may have been copied held. What the parent had queued stays behind, unfreed.
  State& state() {
    State* now = state_.load();
    if (now->generation == utils::fork_generation()) return *now;
    auto* fresh = new State(utils::fork_generation());
    if (state_.compare_exchange_strong(now, fresh)) return *fresh;
    delete fresh;
    return *now;
  }

  std::atomic<State*> state_{new State(utils::fork_generation())};
};

void PythonLoggingSink::queue_record(HeldRecord&& r) {
  RecordsLine::get().push(LineItem{std::move(r), nullptr}, /*watched=*/false);
  worker_records_made.fetch_add(1);
}

void PythonLoggingSink::queue_result(std::shared_ptr<HeldResult> result) {
  RecordsLine::get().push(LineItem{HeldRecord{}, std::move(result)}, /*watched=*/true);
}

std::uint64_t PythonLoggingSink::mark() noexcept { return RecordsLine::get().mark(); }

void PythonLoggingSink::wait_for(std::uint64_t mark) noexcept {
  // A thread that holds the interpreter lock would hold up the very handlers it waits for.
  if (Gil::held_here()) return;
  try {
    RecordsLine::get().wait_for(mark);
  } catch (const std::system_error&) {
  }
}

}  // namespace

bool CallRecords::hold(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
                       std::int64_t made_ns) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    made_ = true;
  }
  // Queued after the lock: the queueing may log (a thread that could not start), and that record
  // is this call's too. The call's turns, which make its records, all come before its end.
  PythonLoggingSink::queue_record(HeldRecord{level, std::string(target), std::string(message), file, line, made_ns});
  return true;
}

bool CallRecords::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  return made_;
}

void CallRecords::hand_over_then(const std::shared_ptr<CallRecords>& /*records: all queued by now*/,
                                 std::move_only_function<void()> then) {
  PythonLoggingSink::queue_result(std::make_shared<HeldResult>(std::move(then)));
}

CallRecordsHere::CallRecordsHere(CallRecords* records) : saved_(std::exchange(t_call, records)) {}
CallRecordsHere::~CallRecordsHere() { t_call = saved_; }

bool hand_over_entry_records() {
  if (t_entry.empty()) return true;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref interrupt;
  // One at a time from the front: a handler may call into the SDK itself, and that call's return
  // carries on with the records still waiting before it adds its own.
  while (std::optional<HeldRecord> r = t_entry.pop()) {
    keep_first(interrupt, g_sink->deliver(*r, /*take_interrupts=*/true));
  }
  if (!interrupt) {
    PyErr_Restore(type, value, tb);
    return true;
  }
  if (type) {
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (value) PyException_SetContext(interrupt.get(), value);  // steals the reference
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.get())), interrupt.get());
  return false;
}

void hand_over_records_in_dealloc() {
  if (t_entry.empty()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!hand_over_entry_records()) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

std::uint64_t worker_records_made_so_far() { return worker_records_made.load(); }

bool worker_records_done_through(std::uint64_t made) { return worker_records_done.load() >= made; }

void close_records_line_at_exit() { RecordsLine::get().close(); }

std::size_t records_dropped_at_exit() { return RecordsLine::get().dropped_at_exit(); }

int records_threads_holding_the_lock() { return RecordsLine::get().holding_the_lock(); }

void install_logging_bridge() {
  if (log::sink()) {
    log::set_max_level(log::Level::Debug);
    return;
  }
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging) {
    Ref error = fetch_error();
    std::string text = error ? repr_or(error.get(), "unknown error") : "unknown error";
    breakdown("Failed to initialize python logging: " + text);
  }
  // The sink lives for the rest of the process: records may arrive from workers at any time.
  static auto* sink = new PythonLoggingSink(Ref::steal(logging));
  g_sink = sink;
  log::set_sink(sink);
  log::set_max_level(log::Level::Debug);
}

}  // namespace vexa::py
