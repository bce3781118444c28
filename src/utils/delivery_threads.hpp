// The threads that user code runs on: one for each delivery line with items, apart from the
// runtimes' workers, so that user code that waits for the SDK never holds the SDK's own work.
#pragma once

#include <cstddef>
#include <functional>

namespace vexa::utils {

// More threads than any program meets (one per peripheral, parser or upgrade with deliveries
// waiting). Past it, a task waits for the first thread to free up, and that is logged once.
inline constexpr std::size_t kDeliveryThreadsMax = 1024;

// Runs `task` on a delivery thread of its own: an idle one, or a new one. Returns at once; never
// waits for another task. Any thread, under any lock of the caller's. A thread idle for a short
// while ends. A forked child starts with none: its tasks get threads of its own.
void run_on_delivery_thread(std::move_only_function<void()> task);

// Delivery threads alive right now, idle or busy (a snapshot).
std::size_t delivery_threads_alive();

// Runs on a delivery thread just before it ends (e.g. to let go of what the thread kept for its
// next task). Set once, before the first task.
void set_delivery_thread_end(void (*at_end)());

}  // namespace vexa::utils
