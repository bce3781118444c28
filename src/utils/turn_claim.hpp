// Whether a call begins or is given up, decided in one step; and the call whose turn runs here.
#pragma once

#include <asio/execution.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "utils/turn_executor.hpp"

namespace vexa::utils {

// A call that waits for its turn to write is either begun (its frame goes out whole) or given up
// (nothing of it ever goes out), never both. A mark the writer looked at and then acted on would
// leave a window between the look and the write in which a give-up reports success for a call
// whose frame is about to go: the writer's step and the give-up's step each move the claim out of
// waiting, and only one of them finds it still waiting. Any thread, without waiting.
class TurnClaim {
 public:
  // The writer's step, just before its first byte: true when the call may write (it begins now, or
  // had begun with an earlier frame), false when it was given up first and must write nothing.
  bool begin() {
    State expected = State::Waiting;
    if (state_.compare_exchange_strong(expected, State::Begun, std::memory_order_acq_rel)) return true;
    return expected == State::Begun;
  }

  // The give-up's step: true when the call had written nothing and now never will; false when it
  // had begun, so its frame goes out whole and the give-up ends it only at its next wait.
  bool give_up() {
    State expected = State::Waiting;
    if (state_.compare_exchange_strong(expected, State::GivenUp, std::memory_order_acq_rel)) return true;
    return expected == State::GivenUp;
  }

 private:
  enum class State : std::uint8_t { Waiting, Begun, GivenUp };
  std::atomic<State> state_{State::Waiting};
};

namespace detail {
inline thread_local TurnClaim* t_turn_claim = nullptr;
}  // namespace detail

// While alive, the turns run on this thread are those of the call that `claim` belongs to (null:
// of none). Scopes nest.
class TurnClaimHere {
 public:
  explicit TurnClaimHere(TurnClaim* claim) : saved_(std::exchange(detail::t_turn_claim, claim)) {}
  ~TurnClaimHere() { detail::t_turn_claim = saved_; }
  TurnClaimHere(const TurnClaimHere&) = delete;
  TurnClaimHere& operator=(const TurnClaimHere&) = delete;

 private:
  TurnClaim* saved_;
};

// The writer's step for the call whose turn runs on this thread: true when it may write (also for
// work of no call, which nobody gives up this way), false when the call was given up first. Called
// in the same turn as the write it allows, with no wait between them.
inline bool begin_writing_here() {
  TurnClaim* claim = detail::t_turn_claim;
  return !claim || claim->begin();
}

// The turn of a ClaimingExecutor: every function runs as a turn of the call that owns the claim.
using ClaimingTurn = ScopedTurn<TurnClaimHere, TurnClaim>;

// Wraps an executor so that every function it runs runs as a turn of the call that owns the claim.
// Beneath a call's own strand, every turn of the call's coroutine passes through it.
template <class Inner>
using ClaimingExecutor = TurnExecutor<Inner, ClaimingTurn>;

template <class Inner>
ClaimingExecutor<Inner> claiming(const Inner& inner, std::shared_ptr<TurnClaim> claim) {
  return ClaimingExecutor<Inner>(inner, ClaimingTurn{std::move(claim)});
}

}  // namespace vexa::utils
