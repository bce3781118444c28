// Starting a coroutine's first turn in its strand on the calling thread instead of on a worker.
#pragma once

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <type_traits>
#include <utility>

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

// Wraps a runtime's executor. Put beneath a new strand, the submission a RunNextHere scope lets
// through is the strand's first turn: `co_spawn` on that strand then runs the coroutine on the
// calling thread, inside the strand, up to its first wait, which spares the wake-up of a worker.
// The strand's discipline holds as on a worker: nothing else runs in the strand during the turn,
// and whatever reaches the strand meanwhile runs on a worker once the turn is over.
//
// Only a strand that nobody else can reach yet gives that guarantee cheaply: with a busy strand
// the turn would not be the first submission, and the scope would let nothing through.
template <class Inner>
class StartHereExecutor {
 public:
  explicit StartHereExecutor(const Inner& inner) noexcept : inner_(inner) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> StartHereExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return StartHereExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> StartHereExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return StartHereExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    if (detail::t_run_next_here && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      detail::t_run_next_here = false;
      std::decay_t<F> run(std::forward<F>(f));
      run();
      return;
    }
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

}  // namespace vexa::utils
