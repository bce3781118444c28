// Telling, inside a catch-all, a thread that is being ended from an exception.
#pragma once

#include <exception>

namespace vexa::utils {

// Inside a `catch (...)`: whether what unwinds is a thread being ended (pthread_exit or
// pthread_cancel; the interpreter ends its daemon threads so at exit) rather than an exception.
// Such an unwind must go on: the handler rethrows it, or the process aborts at the handler's end.
// It has no exception object, so the runtime hands out no exception_ptr for it; a handler of
// `abi::__forced_unwind&` would bind its reference to that missing object, which the
// undefined-behaviour checks report and stop the thread on.
inline bool thread_is_being_ended() noexcept { return !std::current_exception(); }

}  // namespace vexa::utils
