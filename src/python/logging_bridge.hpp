// The bridge from the log facade to Python's `logging`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/logging.hpp"

namespace vexa::py {

struct CallRecordsQueue;

// The records that one asynchronous call makes away from its caller's thread while it runs (its
// turns on workers, in its own strand). They wait for the call's end, then reach logging before
// its result reaches its loop, as a Python library's records come before its return: on a delivery
// thread of the call's own, so that a handler may call the SDK and wait for it there. A call that
// made none costs one uncontended lock at its end.
class CallRecords {
 public:
  CallRecords();
  ~CallRecords();
  CallRecords(const CallRecords&) = delete;
  CallRecords& operator=(const CallRecords&) = delete;

  // Keeps a record of the call; false once the call has ended (a record made after its end is
  // nobody's call's). Any thread.
  bool hold(log::Level level, std::string_view target, std::string_view message, const char* file, int line,
            std::int64_t made_ns);
  // Ends the call's records: later ones are nobody's call's. True when the call made any; they
  // then wait for hand_over_then. Any thread, once.
  bool end();
  // Hands the records of an ended call to logging on a delivery thread, then runs `then` (the
  // result's way to its loop) there after them.
  static void hand_over_then(const std::shared_ptr<CallRecords>& records, std::move_only_function<void()> then);

 private:
  std::mutex mutex_;                        // never held while Python runs
  std::unique_ptr<CallRecordsQueue> held_;  // made with the first record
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
// A call's records made on workers go with its result (CallRecords); records of no call reach
// logging through the workers' delivery line. An error that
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
