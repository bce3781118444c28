// Log records captured in memory: every test binary shares one capture, which is the process's
// sink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace vexa::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message, const char*, int) noexcept override {
    std::lock_guard lock(mutex_);
    records_.push_back(LogRecord{level, std::string(target), std::string(message)});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Messages of `level` and `target`, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level && r.target == target) out.push_back(r.message);
    }
    return out;
  }
  bool installed = false;

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The process has one sink; every test binary shares this one, installed on first use with the
// maximum level at Trace.
inline LogCapture& log_capture() {
  static LogCapture* capture = [] {
    auto* c = new LogCapture();
    c->installed = log::set_sink(c);
    log::set_max_level(log::Level::Trace);
    return c;
  }();
  return *capture;
}

}  // namespace vexa::test
