// ResourceTurn: places served in the order they were taken, per key, whoever takes them.
#include "utils/resource_lines.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "utils/oneshot.hpp"
#include "utils_test_pool.hpp"

namespace vexa::utils {
namespace {

using testing::eventually;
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

// Every name of one device or file is one line, looked up at the take; a name that leads nowhere
// is a line of its own text. The first name's place is held while the second name's is taken: one
// line makes the second wait (seen in the line), two lines let it through at once.
TEST(UtilsResourceLines, EveryNameOfOneDeviceOrFileIsOneLine) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("vexa_lines_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "port").string();
  const std::string other_file = (dir / "other").string();
  std::ofstream(file).put('x');
  std::ofstream(other_file).put('y');
  fs::create_symlink(file, dir / "by-id");
  fs::create_symlink("/dev/null", dir / "null-link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  const std::string doubled = dir.string() + "//port";
  const std::string missing = (dir / "missing").string();

  struct Case {
    std::string first, second;
    bool one_line;
  };
  const std::vector<Case> cases = {
      {file, file, true},
      {file, (dir / "by-id").string(), true},
      {file, doubled, true},
      {(dir / "by-id").string(), (dir / ".." / dir.filename() / "port").string(), true},
      {"/dev/null", (dir / "null-link").string(), true},
      {"/dev/null", "/dev//null", true},
      {missing, missing, true},
      {file, other_file, false},
      {"/dev/null", file, false},
      // A name that leads nowhere is not the file a link to it would lead to.
      {missing, (dir / "dangling").string(), false},
  };
  Pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    ResourceTurn::Held first = ResourceTurn::take(c.first).acquire_blocking();
    std::vector<int> second_order;
    auto second_done = pool.spawn(hold_turn(ResourceTurn::take(c.second), second_order, 2, nullptr));
    auto second_ended = [&] { return second_done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(eventually([&] { return ResourceTurn::waiting(c.first) == 1 || second_ended(); }));
    EXPECT_EQ(ResourceTurn::waiting(c.first), c.one_line ? 1u : 0u);
    EXPECT_EQ(second_ended(), !c.one_line);
    first.release();
    result_of(second_done);
    EXPECT_EQ(second_order, std::vector<int>{2});
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexa::utils
