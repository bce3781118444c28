// The claim of a write turn: the writer's step and the give-up's step raced from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/turn_claim.hpp"

namespace {

using vexa::utils::TurnClaim;

// Spins `n` idle steps: the two threads' steps are set apart by a different few of them each
// round, so that the rounds sweep every offset between them, the nanoseconds of a window too.
void idle(int n) {
  for (std::atomic<int> i{0}; i.load(std::memory_order_relaxed) < n; i.fetch_add(1, std::memory_order_relaxed)) {
  }
}

// Spins until `done` holds; a thread the machine took off its processor gets it back by yielding.
template <class Done>
void spin_until(Done done) {
  for (int spins = 0; !done(); ++spins) {
    if (spins > 1000) std::this_thread::yield();
  }
}

// The writer and the give-up run on different threads in the product (a worker's turn and the
// thread that cancels). Both steps are asked of a fresh claim at the same moment, round after
// round: each time exactly one of them may win, or a given-up call would still write its frame.
// A claim decided by a look and then a store lets both see it waiting and both win; the two
// threads are released together by a spin so that their steps overlap as often as the machine
// lets them run at once.
TEST(TurnClaimTest, OfTheWriterAndTheGiveUpRacedExactlyOneWinsEveryRound) {
  constexpr int kRounds = 1000000;
  std::atomic<TurnClaim*> claim{nullptr};
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::atomic<int> gave_up_done{0};
  std::atomic<bool> gave_up_won{false};

  std::thread giver([&] {
    for (int r = 1;; ++r) {
      spin_until([&] { return round.load(std::memory_order_acquire) == r || stop.load(); });
      if (stop.load()) return;
      idle(r % 32);
      gave_up_won.store(claim.load(std::memory_order_acquire)->give_up(), std::memory_order_relaxed);
      gave_up_done.store(r, std::memory_order_release);
    }
  });

  // A bound on the rounds in time too: a crowded machine runs them slowly, and each round can only
  // find the fault, never fail the claim that works.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int both = 0;
  int neither = 0;
  int r = 1;
  for (; r <= kRounds && std::chrono::steady_clock::now() < end; ++r) {
    TurnClaim fresh;
    claim.store(&fresh, std::memory_order_release);
    round.store(r, std::memory_order_release);
    idle((r / 32) % 32);
    const bool began = fresh.begin();
    spin_until([&] { return gave_up_done.load(std::memory_order_acquire) == r; });
    const bool gave_up = gave_up_won.load(std::memory_order_relaxed);
    both += began && gave_up;
    neither += !began && !gave_up;
    // The loser learns the winner's step: a second look of each side agrees with the first.
    EXPECT_EQ(fresh.begin(), began);
    EXPECT_EQ(fresh.give_up(), gave_up);
    if (both + neither > 0) break;
  }
  stop.store(true);
  giver.join();
  EXPECT_EQ(both, 0) << "the writer began and the give-up also succeeded, in round " << r;
  EXPECT_EQ(neither, 0) << "rounds in which neither step won";
}

}  // namespace
