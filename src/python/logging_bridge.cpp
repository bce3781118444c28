#include "python/logging_bridge.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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

class PythonLoggingSink final : public log::Sink {
 public:
  explicit PythonLoggingSink(Ref logging) : logging_(std::move(logging)) {}

  void write(log::Level level, std::string_view target, std::string_view message, const char* file,
             int line) noexcept override {
    // A target whose logger is known to drop this level costs no interpreter lock: workers that
    // log often must not queue for the lock behind Python code only to have the record dropped.
    if (known_to_drop(target, python_level(level))) return;
    Gil gil;
    if (!gil) return;
    // A record made while the caller has a Python error pending must not disturb it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
      emit(level, target, message, file, line);
    } catch (...) {
    }
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_Restore(type, value, tb);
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

  void emit(log::Level level, std::string_view target, std::string_view message, const char* file, int line) {
    Logger& entry = logger_for(target);
    int lvl = python_level(level);
    if (lvl < entry.enabled_from) return;
    Ref name = getattr(entry.logger.get(), "name");
    Ref msg = str(message);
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

}  // namespace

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
  log::set_sink(sink);
  log::set_max_level(log::Level::Debug);
}

}  // namespace vexa::py
