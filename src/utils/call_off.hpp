// How a start is given up: one mark shared by the start, its caller's call-off and everything the
// start produces, and the one way a start is handed out together with its call-off.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "utils/call_off_mark.hpp"

namespace vexa::utils {

// For an operation that Asio's cancellation cannot cut short (an open, a connect): `call_off` is
// how it is undone. It may be called from any thread, without waiting, at most once; what it
// undoes is the operation's to say.
template <class T>
struct WithCallOff {
  asio::awaitable<T> operation;
  std::move_only_function<void()> call_off;
};

// Every start is given up this way. The operation checks `mark` (the start's own, held by it
// alone) where it could still back out. The call-off marks it, then calls `undo` on the calling
// thread: `undo` takes the give-up's place in the owner's line (at the moment of the give-up, so
// that a call made after it is served after it) and returns what undoes, at that place, whatever
// the start has made its own by then; that runs on `executor`. An undo leaves alone what a start
// before or after it holds.
template <class T>
WithCallOff<T> give_up_through(std::shared_ptr<CallOffMark> mark, asio::awaitable<T> operation,
                               asio::any_io_executor executor, std::move_only_function<asio::awaitable<void>()> undo) {
  auto call_off = [mark = std::move(mark), executor = std::move(executor), undo = std::move(undo),
                   done = false]() mutable {
    if (std::exchange(done, true)) return;
    mark->call_off();
    asio::co_spawn(executor, undo(), asio::detached);
  };
  return WithCallOff<T>{std::move(operation), std::move(call_off)};
}

}  // namespace vexa::utils
