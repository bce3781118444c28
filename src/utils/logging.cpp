/*
 * Keeps the process's maximum level and its one sink in two atomics, so that logging takes no lock
 * here. The macros test the level first; `write` then forwards to whatever sink is installed and
 * drops the record if there is none.
 */
#include "utils/logging.hpp"

namespace vexa::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}

namespace {
std::atomic<Sink*> installed_sink{nullptr};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Level max_level() { return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed)); }

void set_max_level(Level level) {
  detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

bool set_sink(Sink* s) {
  Sink* expected = nullptr;
  // Swaps only from null, so one of two racing callers wins; the exchange also publishes the
  // sink's construction to the acquire load in `sink()`.
  return installed_sink.compare_exchange_strong(expected, s);
}

Sink* sink() { return installed_sink.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message, const char* file, int line) noexcept {
  if (Sink* s = sink()) s->write(level, target, message, file, line);
}

std::uint64_t records_mark() noexcept {
  Sink* s = sink();
  return s ? s->mark() : 0;
}

void wait_for_records(std::uint64_t mark) noexcept {
  if (mark == 0) return;
  if (Sink* s = sink()) s->wait_for(mark);
}

}  // namespace vexa::log
