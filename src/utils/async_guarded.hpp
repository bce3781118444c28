// A value behind an asynchronous first-come-first-served mutex, shared by the tasks that use it.
#pragma once

#include <utility>

#include "utils/async_mutex.hpp"

namespace vexa::utils {

template <class T>
struct AsyncGuarded {
  explicit AsyncGuarded(T v) : value(std::move(v)) {}
  AsyncMutex mutex;
  T value;  // touched only while `mutex` is held
};

}  // namespace vexa::utils
