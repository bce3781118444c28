// Log records captured in memory: every test binary shares one capture, which is the process's
// sink.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/logging.hpp"

namespace vexa::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  // What the capture's look found at the moment the record was written; empty when no look was
  // installed or it had nothing to say about this record.
  std::optional<bool> verdict;
};

// A look at the world taken in the sink, on the thread that writes the record, before the record
// is kept: what held when the code under test made its record, not some time later when the test
// reads it. Given the record's level, target and message; nullopt for a record it does not judge.
// It must not log.
using RecordLook = std::function<std::optional<bool>(log::Level, std::string_view, std::string_view)>;

class LogCapture final : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message, const char*, int) noexcept override {
    std::optional<bool> verdict;
    {
      // Held across the look, so that a look is never running once stop_looking has returned.
      std::lock_guard look_lock(look_mutex_);
      if (look_) {
        try {
          verdict = look_(level, target, message);
        } catch (const std::exception&) {
          verdict = false;  // a look that cannot tell is no proof
        }
      }
    }
    std::lock_guard lock(mutex_);
    records_.push_back(LogRecord{level, std::string(target), std::string(message), verdict});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Messages of `level` and `target`, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (auto& r : records(level, target)) out.push_back(std::move(r.message));
    return out;
  }
  // Records of `level` and `target`, in order, with their verdicts.
  std::vector<LogRecord> records(log::Level level, std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> out;
    for (const auto& r : records_) {
      if (r.level == level && r.target == target) out.push_back(r);
    }
    return out;
  }

  // Installs `look` (replacing any other) until the returned guard goes; the guard returns only
  // once no call of the look is under way, so the look may refer to what the test destroys next.
  class Looking {
   public:
    explicit Looking(LogCapture& capture) : capture_(&capture) {}
    Looking(Looking&& other) noexcept : capture_(std::exchange(other.capture_, nullptr)) {}
    Looking& operator=(Looking&&) = delete;
    ~Looking() {
      if (capture_) capture_->stop_looking();
    }

   private:
    LogCapture* capture_;
  };
  [[nodiscard]] Looking look(RecordLook look) {
    std::lock_guard look_lock(look_mutex_);
    look_ = std::move(look);
    return Looking(*this);
  }
  void stop_looking() {
    std::lock_guard look_lock(look_mutex_);
    look_ = nullptr;
  }

  bool installed = false;

 private:
  std::mutex look_mutex_;
  RecordLook look_;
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
