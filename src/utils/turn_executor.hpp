// An executor that runs each submission of the executor it wraps through an action of its own.
#pragma once

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vexa::utils {

// Wraps `Inner`, an Asio executor, and hands each submission to `Turn`: `turn(inner, f)` submits
// `f`, to `inner` or otherwise, with whatever the turn does around it. Everything else is the
// wrapped executor's: queried properties answer for it, and a required or preferred property
// wraps the executor that `inner` gives for it, with the same turn. `Turn` is copyable and
// equality comparable; two wrappers are equal when their executors and turns are.
template <class Inner, class Turn>
class TurnExecutor {
 public:
  explicit TurnExecutor(const Inner& inner, Turn turn = Turn{}) noexcept(
      std::is_nothrow_copy_constructible_v<Inner>&& std::is_nothrow_move_constructible_v<Turn>)
      : inner_(inner), turn_(std::move(turn)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TurnExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>, Turn> {
    return TurnExecutor<std::decay_t<decltype(asio::require(inner_, p))>, Turn>(asio::require(inner_, p), turn_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TurnExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>, Turn> {
    return TurnExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>, Turn>(asio::prefer(inner_, p), turn_);
  }

  template <class F>
  void execute(F&& f) const {
    turn_(inner_, std::forward<F>(f));
  }

  friend bool operator==(const TurnExecutor& a, const TurnExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.turn_ == b.turn_;
  }
  friend bool operator!=(const TurnExecutor& a, const TurnExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  Turn turn_;
};

// A turn that runs each function inside a `Here` scope made from the object `of` points to: the
// thread then knows whose turn it runs (a call's records, a call's claim). `Here` takes a `T*`.
template <class Here, class T>
struct ScopedTurn {
  std::shared_ptr<T> of;

  template <class Inner, class F>
  void operator()(const Inner& inner, F&& f) const {
    asio::execution::execute(inner, [of = of, run = std::decay_t<F>(std::forward<F>(f))]() mutable {
      Here here(of.get());
      run();
    });
  }
  friend bool operator==(const ScopedTurn& a, const ScopedTurn& b) noexcept { return a.of == b.of; }
};

}  // namespace vexa::utils
