// Keeps a caller's cancellation from cutting a write that has begun.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

namespace vexa::utils {

// Raised when a write starts and lowered when it ends. In between, awaiting no longer throws on
// the caller's cancellation, so a write that has begun is not stopped at its next wait; the
// caller's wish is asked by hand, and honoured only while nothing has gone.
class WriteShield {
 public:
  // Turns throwing on cancellation off, keeping the caller's setting for lower().
  static asio::awaitable<WriteShield> raise();

  // Whether the caller has asked for cancellation. Ask only while nothing has gone: once it says
  // yes, the write is to end, and lower() throws the cancellation.
  bool called_off();

  // Restores the caller's setting; then, if called_off() said yes, throws std::system_error
  // (operation_aborted) with `what`.
  asio::awaitable<void> lower(const char* what);

 private:
  WriteShield(bool throwing, asio::cancellation_state state) : throwing_(throwing), state_(state) {}

  bool throwing_;
  // The state of the write's own coroutine thread: nothing resets it while the write runs.
  asio::cancellation_state state_;
  bool called_off_ = false;
};

}  // namespace vexa::utils
