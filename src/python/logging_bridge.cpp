#include "python/logging_bridge.hpp"

#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/errors.hpp"
#include "python/py.hpp"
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

// A record made inside an entry point, kept until the entry point returns.
struct EntryRecord {
  log::Level level;
  std::string target;
  std::string message;
  const char* file;
  int line;
};

thread_local std::vector<EntryRecord> t_entry_records;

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
    if (EntryScope::active_here()) {
      // The handlers run when the entry point returns (hand_over_entry_records): a handler may
      // let the lock go, and a thread that the interpreter ends at exit is unwound from there,
      // through frames of ours that could not pass the unwind on.
      try {
        t_entry_records.push_back(EntryRecord{level, std::string(target), std::string(message), file, line});
      } catch (const std::bad_alloc&) {
      }
      return;
    }
    // A worker: the interpreter never ends it (exit waits for it), so the record goes at once.
    Gil gil;
    if (!gil) return;
    // A record made while the caller has a Python error pending must not disturb it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    deliver(level, target, message, file, line, /*take_interrupts=*/false);  // no caller to raise them to
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }

  // Runs the handlers of one record; returns an error of theirs that is no Exception when
  // `take_interrupts`, cleared, and reports any other.
  Ref deliver(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
              bool take_interrupts) {
    PyObject* logger = nullptr;
    try {
      emit(level, target, message, file, line, logger);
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
            PyObject*& logger) {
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
    Ref done = Ref::check(PyObject_CallMethod(entry.logger.get(), "handle", "O", record.get()));
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Ref logging_;
  std::unordered_map<std::string, Logger> cache_;  // guarded by the interpreter lock
  // The cached levels again, readable without the interpreter lock.
  mutable std::shared_mutex levels_mutex_;
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> levels_;
};

PythonLoggingSink* g_sink = nullptr;  // set once, under the interpreter lock

}  // namespace

bool hand_over_entry_records() {
  if (t_entry_records.empty()) return true;
  if (!g_sink) {
    t_entry_records.clear();
    return true;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref interrupt;
  // A handler may call into the SDK itself and so add records while these are handed over.
  while (!t_entry_records.empty()) {
    std::vector<EntryRecord> batch;
    batch.swap(t_entry_records);
    for (const EntryRecord& r : batch) {
      Ref raised = g_sink->deliver(r.level, r.target, r.message, r.file, r.line, /*take_interrupts=*/true);
      if (raised && !interrupt) interrupt = std::move(raised);
    }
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
  if (t_entry_records.empty()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!hand_over_entry_records()) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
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
