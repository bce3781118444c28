// Starting a coroutine's first turn in its strand on the calling thread instead of on a worker.
#pragma once

#include <asio/execution.hpp>
#include <asio/query.hpp>

#include <type_traits>
#include <utility>

#include "utils/turn_executor.hpp"

namespace vexa::utils {

namespace detail {
inline thread_local bool t_run_next_here = false;
}  // namespace detail

// While alive, the first submission that a StartHereExecutor receives on this thread, and that
// may block, runs at once on this thread; later ones, never-blocking ones and those of other
// threads go to the wrapped executor as usual. Scopes nest.
class RunNextHere {
 public:
  RunNextHere() : saved_(std::exchange(detail::t_run_next_here, true)) {}
  ~RunNextHere() { detail::t_run_next_here = saved_; }
  RunNextHere(const RunNextHere&) = delete;
  RunNextHere& operator=(const RunNextHere&) = delete;

 private:
  bool saved_;
};

// The turn of a StartHereExecutor: the submission a RunNextHere scope lets through runs at once,
// on this thread; every other goes to the wrapped executor.
struct StartHereTurn {
  template <class Inner, class F>
  void operator()(const Inner& inner, F&& f) const {
    if (detail::t_run_next_here && asio::query(inner, asio::execution::blocking) != asio::execution::blocking.never) {
      detail::t_run_next_here = false;
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    asio::execution::execute(inner, std::forward<F>(f));
  }
  friend bool operator==(const StartHereTurn&, const StartHereTurn&) noexcept { return true; }
};

// Wraps a runtime's executor. Put beneath a new strand, the submission a RunNextHere scope lets
// through is the strand's first turn: `co_spawn` on that strand then runs the coroutine on the
// calling thread, inside the strand, up to its first wait, which spares the wake-up of a worker.
// The strand's discipline holds as on a worker: nothing else runs in the strand during the turn,
// and whatever reaches the strand meanwhile runs on a worker once the turn is over.
//
// Only a strand that nobody else can reach yet gives that guarantee cheaply: with a busy strand
// the turn would not be the first submission, and the scope would let nothing through.
template <class Inner>
using StartHereExecutor = TurnExecutor<Inner, StartHereTurn>;

}  // namespace vexa::utils
