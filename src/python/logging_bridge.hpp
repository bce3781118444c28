// The bridge from the log facade to Python's `logging`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/logging.hpp"

namespace vexa::py {

// The records that one asynchronous call makes away from its caller's thread while it runs (its
// turns on workers, in its own strand). They take their place among all the records made outside
// entry points, on the one line that hands those to logging in the order they were made, on a
// delivery thread that no callable holds; the call's result follows its records on that line, as
// a Python library's records come before its return. A call that made none costs one uncontended
// lock at its end, and its result goes to its loop at once.
class CallRecords {
 public:
  CallRecords() = default;
  CallRecords(const CallRecords&) = delete;
  CallRecords& operator=(const CallRecords&) = delete;

  // Queues a record of the call for logging; false once the call has ended (a record made after
  // its end is nobody's call's). Any thread.
  bool hold(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
            std::int64_t made_ns);
  // Ends the call's records: later ones are nobody's call's. True when the call made any; its
  // result then waits for hand_over_then. Any thread, once.
  bool end();
  // Runs `then` (the result's way to its loop) once every record made before it has reached
  // logging: from the records' line, or from a watch that lets a result go ahead of a handler that
  // has stopped delivering.
  static void hand_over_then(const std::shared_ptr<CallRecords>& records, std::move_only_function<void()> then);

 private:
  std::mutex mutex_;  // never held while Python runs
  bool made_ = false;
  bool ended_ = false;
};

// While alive, the records that this thread makes outside entry points belong to `records`'s call
// (null: to none). Scopes nest.
class CallRecordsHere {
 public:
  explicit CallRecordsHere(CallRecords* records);
  ~CallRecordsHere();
  CallRecordsHere(const CallRecordsHere&) = delete;
  CallRecordsHere& operator=(const CallRecordsHere&) = delete;

 private:
  CallRecords* saved_;
};

// Imports `logging`, installs the bridge as the facade's sink and lets records up to Debug
// through. Installing it again is harmless. A failed import breaks down.
void install_logging_bridge();

// Hands the records logged on this thread inside entry points to Python's logging, oldest first.
// Records made outside entry points, a call's (CallRecords) or no call's, reach logging through
// one line of their own, in the order they were made. An error that
// is no Exception (KeyboardInterrupt, SystemExit) raised by a handler is left pending, with an
// error pending before as its context, and false is returned; any other is reported and cleared.
// Call only at the boundary, where nothing but the interpreter lies further up the stack.
bool hand_over_entry_records();
// The same where nothing may be raised (an object's release): a handler's error is reported as
// the interpreter reports one it cannot raise, and an error pending before is kept.
void hand_over_records_in_dealloc();

// For the exit: the count of records made outside entry points so far, and whether those have
// reached logging (or were dropped). No lock.
std::uint64_t worker_records_made_so_far();
bool worker_records_done_through(std::uint64_t made);
// Closes the records' line, once the records made before the exit have had their time: what still
// waits is dropped and counted, and so is every record made later; the calls' results behind them
// go to their loops. The threads in handlers end after their record.
void close_records_line_at_exit();
std::size_t records_dropped_at_exit();
// The records' threads that hold the interpreter lock right now (a snapshot).
int records_threads_holding_the_lock();

}  // namespace vexa::py
