// The floor under any cross-thread round trip from an event loop: a thread that waits as a loop
// waits (epoll on an eventfd) hands a job to a thread that waits as a worker waits (a condition
// variable), which hands it back through the eventfd. Two thread wake-ups, no Python, no runtime.
//
//     bare_hop <hops>     prints the microseconds per round trip
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
  const long hops = argc > 1 ? std::atol(argv[1]) : 20000;
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (wake < 0 || set < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, wake, &ev) != 0) return 1;

  std::mutex mutex;
  std::condition_variable cv;
  long jobs = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return jobs > 0 || stop; });
      if (stop) return;
      --jobs;
      lock.unlock();
      const std::uint64_t one = 1;
      if (::write(wake, &one, sizeof one) != sizeof one) std::abort();
      lock.lock();
    }
  });

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < hops; ++i) {
    {
      std::lock_guard lock(mutex);
      ++jobs;
    }
    cv.notify_one();
    epoll_event out;
    while (::epoll_wait(set, &out, 1, -1) != 1) {
    }
    std::uint64_t count;
    if (::read(wake, &count, sizeof count) != sizeof count) std::abort();
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  std::printf("%.3f\n", us / static_cast<double>(hops));
  return 0;
}
