// The bridge from the log facade to Python's `logging`.
#pragma once

namespace vexa::py {

// Imports `logging`, installs the bridge as the facade's sink and lets records up to Debug
// through. Installing it again is harmless. A failed import breaks down.
void install_logging_bridge();

// Hands the records logged on this thread inside entry points to Python's logging, oldest first.
// Records made anywhere else reach logging through their thread's delivery line. An error that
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
