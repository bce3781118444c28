#include "python/logging_bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "python/errors.hpp"
#include "python/py.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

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

  // Any other thread's record goes to logging through the workers' delivery line, never from where
  // it was made: the thread may hold a turn or a lock that a handler's own call to the SDK needs.
 public:
  static void write_from_worker(log::Level level, std::string_view target, std::string_view message, const char* file,
                                int line, std::int64_t made) noexcept {
    try {
      worker_lines().push({}, HeldRecord{level, std::string(target), std::string(message), file, line, made},
                          utils::Fit::kDroppable);
      worker_records_made.fetch_add(1);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  static utils::DeliveryLines<std::monostate, HeldRecord>& worker_lines();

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

// One line for the records made outside entry points, in the order they were made: an operation
// whose coroutine moves between workers keeps the order of its records. They wait for no call's
// records and keep their own time. A handler that falls behind loses the oldest records, never the
// newest (a stream's end), and the next one delivered says how many went.
utils::DeliveryLines<std::monostate, HeldRecord>& PythonLoggingSink::worker_lines() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::monostate, HeldRecord>({
      .run =
          [](const std::monostate&, HeldRecord&& r, std::size_t dropped) {
            struct Done {
              std::size_t n;
              ~Done() { worker_records_done.fetch_add(n); }
            } done{dropped + 1};
            if (dropped > 0) {
              g_sink->deliver(log::Level::Warn, log_target::kLoggingBridge, worker_dropped_text(dropped), nullptr, 0,
                              r.made_ns, /*take_interrupts=*/false);
            }
            g_sink->deliver(r, /*take_interrupts=*/false);  // no caller to raise an interrupt to
          },
      .around_batch =
          [](const std::function<void()>& deliveries) {
            // One take of the interpreter lock for a run of records: a worker that must wait for
            // the lock behind busy Python threads waits once per batch, not per record.
            Gil gil;
            if (!gil) return;
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            deliveries();
            if (PyErr_Occurred()) PyErr_Clear();
            PyErr_Restore(type, value, tb);
          },
      .bound = kWorkerRecordsWaiting,
      .batch_size = 64,
  }));
  return **lines;
}

}  // namespace

struct CallRecordsQueue {
  HeldQueue queue;
};

CallRecords::CallRecords() = default;

// A call whose result never reached its loop (the loop closed first) still has its records reach
// logging, by the workers' line.
CallRecords::~CallRecords() {
  if (!held_) return;
  while (std::optional<HeldRecord> r = held_->queue.pop()) {
    if (r->dropped > 0) {
      PythonLoggingSink::write_from_worker(log::Level::Warn, log_target::kLoggingBridge, entry_dropped_text(r->dropped),
                                           nullptr, 0, r->made_ns);
    } else {
      PythonLoggingSink::write_from_worker(r->level, r->target, r->message, r->file, r->line, r->made_ns);
    }
  }
}

bool CallRecords::hold(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
                       std::int64_t made_ns) {
  HeldRecord r{level, std::string(target), std::string(message), file, line, made_ns};
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  if (!held_) held_ = std::make_unique<CallRecordsQueue>();
  held_->queue.push(std::move(r));
  return true;
}

namespace {

struct CallEnd {
  std::unique_ptr<CallRecordsQueue> held;
  std::move_only_function<void()> then;
};

// One line per call that made records: a handler that waits holds up that call's result alone.
utils::DeliveryLines<std::shared_ptr<CallRecords>, CallEnd>& call_lines() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::shared_ptr<CallRecords>, CallEnd>({
      .run =
          [](const std::shared_ptr<CallRecords>&, CallEnd&& end, std::size_t /*dropped: none, all are kept*/) {
            // The result goes on however the records end, a thread's forced unwind at exit
            // included, and after the interpreter lock is let go.
            struct Then {
              std::move_only_function<void()>& then;
              ~Then() { then(); }
            } then{end.then};
            Gil gil;
            if (!gil) return;
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            while (std::optional<HeldRecord> r = end.held->queue.pop()) g_sink->deliver(*r, /*take_interrupts=*/false);
            PyErr_Restore(type, value, tb);
          },
      .around_batch = {},
      .bound = 1,
      .batch_size = 1,
  }));
  return **lines;
}

}  // namespace

bool CallRecords::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  return held_ != nullptr;
}

void CallRecords::hand_over_then(const std::shared_ptr<CallRecords>& records, std::move_only_function<void()> then) {
  std::unique_ptr<CallRecordsQueue> held;
  {
    std::lock_guard lock(records->mutex_);
    held = std::move(records->held_);
  }
  if (!held) held = std::make_unique<CallRecordsQueue>();
  call_lines().push(records, CallEnd{std::move(held), std::move(then)}, utils::Fit::kKept);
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

void let_worker_records_reach_logging() {
  if (!g_sink) return;
  const std::uint64_t made = worker_records_made.load();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Py_BEGIN_ALLOW_THREADS;
  while (worker_records_done.load() < made && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS;
}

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
