// Which fork of the process this is: a forked child runs none of its parent's worker threads.
#pragma once

#include <atomic>

namespace vexa::utils {

// 0 in the process that loaded the SDK, one more in each child forked from it (counted right after
// the fork, before the child runs anything else). Whatever was made under an older count names
// workers, ports and tasks that belong to a parent.
unsigned fork_generation();

// The fork generation in which something was first made or used. Lock-free, so that it can be read
// where a mutex may have been copied by a fork as held by a parent thread.
class ForkMark {
 public:
  // Marks it with this generation, unless it was marked before.
  void mark() {
    unsigned unmarked = kUnmarked;
    generation_.compare_exchange_strong(unmarked, fork_generation());
  }
  // True when it was marked in a parent of this process.
  bool from_parent() const {
    const unsigned marked = generation_.load();
    return marked != kUnmarked && marked != fork_generation();
  }

 private:
  static constexpr unsigned kUnmarked = ~0U;
  std::atomic<unsigned> generation_{kUnmarked};
};

}  // namespace vexa::utils
