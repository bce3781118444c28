// The threads that user code runs on: one for each delivery line with items, apart from the
// runtimes' workers, so that user code that waits for the SDK never holds the SDK's own work.
#pragma once

#include <cstddef>
#include <functional>

namespace vexa::utils {

// More threads than any program meets (one per peripheral, parser or upgrade with deliveries
// waiting). Past it, a task waits for the first thread to free up, and that is logged once.
inline constexpr std::size_t kDeliveryThreadsMax = 1024;

// Which threads a task may run on. Callables are user code that may hold its thread for as long as
// it likes, so their threads are counted against the limit. Records on their way to logging (and
// with them the results of the calls that made them) never wait for a thread that a callable
// holds: they run on threads of their own, outside the limit, and need only a few.
enum class DeliveryPool : bool { kCallables, kRecords };

// Runs `task` on a delivery thread of `pool`: an idle one, or a new one. Returns at once; never
// waits for another task. Any thread, under any lock of the caller's. A thread idle for a short
// while ends. A thread that could not start is started again: by the next task, and by a retry of
// its own a little later. A forked child starts with none: its tasks get threads of its own.
void run_on_delivery_thread(std::move_only_function<void()> task, DeliveryPool pool = DeliveryPool::kCallables);

// Delivery threads of `pool` alive right now, idle or busy (a snapshot).
std::size_t delivery_threads_alive(DeliveryPool pool = DeliveryPool::kCallables);

// Runs on a delivery thread just before it ends (e.g. to let go of what the thread kept for its
// next task). Set once, before the first task.
void set_delivery_thread_end(void (*at_end)());

// For tests, which cannot make a thousand threads or a process limit at will: the limit of the
// callables' threads (0: kDeliveryThreadsMax again), and a number of thread starts, from now on,
// that fail as a refused thread creation does. In a process, VEXA_TEST_DELIVERY_THREADS_MAX and
// VEXA_TEST_DELIVERY_THREAD_START_FAILURES set the same before the first task.
void set_delivery_threads_max_for_tests(std::size_t max);
void fail_delivery_thread_starts_for_tests(std::size_t count);

}  // namespace vexa::utils
