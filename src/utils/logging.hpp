// The log facade every subsystem logs through: level, target, message; no Python here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::log {

// Most severe first; the numbers are the facade's own (1 to 5). 0 lets nothing through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Receives every record that passed the maximum level. Implementations must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message, const char* file,
                     int line) noexcept = 0;
  // A sink that hands records on later (on a line of its own) says where its line stands: a mark
  // of the records written so far, and a wait until those have been handed on. A sink that writes
  // at once has nothing to wait for.
  virtual std::uint64_t mark() noexcept { return 0; }
  virtual void wait_for(std::uint64_t /*mark*/) noexcept {}
};

namespace detail {
extern std::atomic<std::uint8_t> max_level;
}

// The facade maximum, read without a lock on every log call.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
Level max_level();
void set_max_level(Level level);

// Installs the process-wide sink (the facade takes one per process). Returns false if one is
// installed already; the first stays.
bool set_sink(Sink* sink);
Sink* sink();

// Hands a built record to the sink. Call through VEXA_LOG so the text is built only when the
// level passes.
void write(Level level, std::string_view target, std::string_view message, const char* file, int line) noexcept;

// A mark of the records written so far, for wait_for_records: user code that is queued after it
// runs only once they have been handed on, as a call's records come before its result.
std::uint64_t records_mark() noexcept;
// Waits until the records before `mark` have been handed on, or the sink's line goes on without
// them (a handler that holds it). Call with no lock held that a record's way may need.
void wait_for_records(std::uint64_t mark) noexcept;

namespace detail {
// VEXA_LOG_COLD's record, built and written in a function of its own.
template <class Make>
[[gnu::cold, gnu::noinline]] void write_made(Level level, std::string_view target, const Make& make, const char* file,
                                             int line) {
  write(level, target, std::string(make()), file, line);
}
}  // namespace detail

}  // namespace vexa::log

// Builds the message (any expression convertible to std::string) only when the level passes.
#define VEXA_LOG(level, target, ...)                                                       \
  do {                                                                                     \
    if (::vexa::log::enabled(level)) {                                                     \
      ::vexa::log::write((level), (target), std::string(__VA_ARGS__), __FILE__, __LINE__); \
    }                                                                                      \
  } while (0)

// As VEXA_LOG, for paths that run per frame or per byte: the text is built out of line, so that
// its temporaries do not cost every pass a larger stack frame when the level stops the record.
#define VEXA_LOG_COLD(level, target, ...)                                                                  \
  do {                                                                                                     \
    if (::vexa::log::enabled(level)) {                                                                     \
      ::vexa::log::detail::write_made((level), (target), [&] { return __VA_ARGS__; }, __FILE__, __LINE__); \
    }                                                                                                      \
  } while (0)
