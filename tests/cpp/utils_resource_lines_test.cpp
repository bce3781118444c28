// ResourceTurn: places served in the order they were taken, per key, whoever takes them.
#include "utils/resource_lines.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "utils/oneshot.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using testing::Pool;
using testing::result_of;

// Holds its turn until `release` is set, noting `id` in `order` when the turn comes.
asio::awaitable<void> hold_turn(ResourceTurn turn, std::vector<int>& order, int id,
                                std::shared_ptr<OneShotEvent> release) {
  auto held = co_await turn.acquire();
  order.push_back(id);
  if (release) co_await release->wait();
}

TEST(UtilsResourceLines, PlacesOfOneKeyAreServedInTheOrderTakenAndOtherKeysAreNotHeld) {
  Pool pool(3);
  const std::string key = "/dev/test-lines-order";
  std::vector<int> order;
  auto release = OneShotEvent::create();
  // Taken one after another on this thread, as calls are; spawned in the other order.
  ResourceTurn first = ResourceTurn::take(key);
  ResourceTurn second = ResourceTurn::take(key);
  ResourceTurn third = ResourceTurn::take(key);
  auto third_done = pool.spawn(hold_turn(std::move(third), order, 3, nullptr));
  auto second_done = pool.spawn(hold_turn(std::move(second), order, 2, nullptr));
  auto first_done = pool.spawn(hold_turn(std::move(first), order, 1, release));

  // Another key's line is free while the first holds its turn.
  std::vector<int> other;
  auto other_done = pool.spawn(hold_turn(ResourceTurn::take("/dev/test-lines-other"), other, 9, nullptr));
  result_of(other_done);
  EXPECT_EQ(other, std::vector<int>{9});
  EXPECT_EQ(second_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release->set();
  result_of(first_done);
  result_of(second_done);
  result_of(third_done);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UtilsResourceLines, ABlockingTurnWaitsForThePlacesTakenBeforeIt) {
  Pool pool(2);
  const std::string key = "/dev/test-lines-blocking";
  std::vector<int> order;
  auto release = OneShotEvent::create();
  auto first_done = pool.spawn(hold_turn(ResourceTurn::take(key), order, 1, release));
  ResourceTurn blocking = ResourceTurn::take(key);
  auto waited = std::async(std::launch::async, [&] {
    auto held = blocking.acquire_blocking();
    order.push_back(2);
  });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release->set();
  result_of(first_done);
  waited.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vexa::utils
