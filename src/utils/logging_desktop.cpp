/*
 * Formats runtime events as UTC-stamped console lines and writes them to stdout under one lock.
 * `init_logging` publishes a single writer through an atomic pointer, and `runtime_event` loads
 * that pointer for each event it lets through. Events that come before the installation are
 * dropped.
 */
#include "utils/logging_desktop.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "utils/error.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"

namespace vexa::utils {

namespace {

std::atomic<const ConsoleWriter*> installed{nullptr};
std::mutex write_mutex;

// Held while a line is written, which may wait for a full pipe: not worth a fork's wait, so the
// child simply gets a free one.
void free_write_lock() { new (&write_mutex) std::mutex(); }
const ForkRule write_rule("the console's write lock", InChild::Reset, &free_write_lock);

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes, and a following 0xA9
    // passes since 0xA9 >> 6 is 2. A stray continuation byte gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

const char* level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    default: return "\x1b[35m";
  }
}

}  // namespace

std::string ConsoleWriter::format(log::Level level, std::string_view target, std::string_view message) const {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // Keeps only the part below a second: 12,345,678 microseconds since the epoch leave 345678,
  // printed as .345678.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];  // room for any year the calendar type can hold, so nothing is cut
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  char level_text[8];
  // Right-aligned to five characters so that targets line up: WARN becomes " WARN".
  std::snprintf(level_text, sizeof level_text, "%5s", std::string(log::level_name(level)).c_str());
  std::string line;
  if (colour_) {
    line += "\x1b[2m";
    line += stamp;
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_text;
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += stamp;
    line += ' ';
    line += level_text;
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  return line;
}

void ConsoleWriter::write(log::Level level, std::string_view target, std::string_view message) const {
  std::string line = format(level, target, message);
  line += '\n';
  // Taken after the line is built, so the lock covers only the output and lines from different
  // threads cannot mix.
  std::lock_guard lock(write_mutex);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  if (!v || !*v) return true;
  return !valid_utf8(v);
}

void init_logging_once() {
  // Never deleted, so a pointer loaded by `runtime_event` stays valid.
  static auto* writer = new ConsoleWriter(stdout, colour_from_environment());
  const ConsoleWriter* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, writer)) {
    breakdown("Failed to set subscriber: a global default collector has already been set");
  }
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, init_logging_once);
  // Outside the `call_once`, so it runs on later calls too; it goes through the facade's sink, not
  // the console writer.
  VEXA_LOG(log::Level::Info, log_target::kLoggingDesktop, "vexa_device_sdk version: " VEXA_VERSION);
}

void runtime_event(log::Level level, std::string_view target, std::string_view message) {
  // Off needs its own test: it is 0 and would pass the comparison with Info (3), which stops Debug
  // (4) and Trace (5).
  if (level == log::Level::Off || level > log::Level::Info) return;
  if (const ConsoleWriter* w = installed.load(std::memory_order_acquire)) w->write(level, target, message);
}

}  // namespace vexa::utils
