// The bridge from the log facade to Python's `logging`.
#pragma once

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

// Waits, with the interpreter lock let go, until the records that workers made before the call
// have reached logging, for 5 s at most: a program's last records are not lost at its exit. Call
// with the interpreter lock held, before the interpreter finalizes.
void let_worker_records_reach_logging();

}  // namespace vexa::py
