// An operation handed out together with the way its caller gives it up.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>

namespace vexa::utils {

// For an operation that Asio's cancellation cannot cut short (an open, a connect): `call_off` is
// how it is undone. It may be called from any thread, without waiting, at most once; what it
// undoes is the operation's to say.
template <class T>
struct WithCallOff {
  asio::awaitable<T> operation;
  std::move_only_function<void()> call_off;
};

}  // namespace vexa::utils
