// Keeps a caller's cancellation from cutting a write that has begun.
#pragma once

#include <asio/cancellation_state.hpp>

namespace vexa::utils {

// Raised when a write starts and lowered when it ends. In between, awaiting no longer throws on
// the caller's cancellation, so a write that has begun is not stopped at its next wait; the
// caller's wish is asked by hand, and honoured only while nothing has gone.
//
// The writing coroutine raises and lowers it itself, raising before anything is written:
//
//   const bool throwing = co_await asio::this_coro::throw_if_cancelled();
//   co_await asio::this_coro::throw_if_cancelled(false);
//   const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
//   utils::WriteShield shield(throwing, state);
//   ...
//   co_await asio::this_coro::throw_if_cancelled(shield.throwing());
//   shield.end("serial write");
//
// Not through a coroutine of its own: awaiting one is a point where Asio throws the caller's
// cancellation while throwing is on, and one awaited after a byte has gone would cut the frame.
class WriteShield {
 public:
  // `throwing`: the caller's setting, for the way out; `state`: the writing coroutine's own
  // cancellation state, which nothing resets while the write runs.
  WriteShield(bool throwing, asio::cancellation_state state) : throwing_(throwing), state_(state) {}

  // Whether the caller has asked for cancellation. Ask only while nothing has gone: once it says
  // yes, the write is to end, and end() throws the cancellation.
  bool called_off();

  // The caller's setting, which the writing coroutine restores on its way out, before end().
  bool throwing() const { return throwing_; }

  // If called_off() said yes, throws std::system_error (operation_aborted) with `what`.
  void end(const char* what) const;

 private:
  bool throwing_;
  asio::cancellation_state state_;
  bool called_off_ = false;
};

}  // namespace vexa::utils
