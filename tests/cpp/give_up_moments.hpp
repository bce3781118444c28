// The moments at which a call waiting behind another is given up, and the verdict each must give:
// a call is either given up before it writes anything or begun and finished whole, never both.
#pragma once

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "utils/turn_claim.hpp"

namespace vexa::test {

enum class GiveUpAt { InLine, TurnCome, Write };

struct GiveUpCase {
  const char* name;
  GiveUpAt at;
  bool given_up;  // what the give-up must find at that moment
};

// While it waits in line, once its turn has come and nothing of it has begun, and as its bytes reach
// the port: the first two give it up, the last finds it begun.
inline constexpr GiveUpCase kGiveUpMoments[] = {
    {"waiting in line", GiveUpAt::InLine, true},
    {"its turn come, nothing begun", GiveUpAt::TurnCome, true},
    {"at the port", GiveUpAt::Write, false},
};

// A port's step hook for moment `at`: in case `c`, gives `claim` up there once, while the first
// call's frame is the only one in `frames` (so the step is the second call's).
template <class Frames>
std::function<void()> give_up_at(const GiveUpCase& c, GiveUpAt at, const Frames& frames, utils::TurnClaim& claim,
                                 std::optional<bool>& given_up) {
  return [&c, at, &frames, &claim, &given_up] {
    if (c.at == at && frames.size() == 1 && !given_up) given_up = claim.give_up();
  };
}

// The verdict of case `c`: never given up and written, the outcome its moment calls for, and a
// given-up call ended as cancelled.
inline void expect_either(const GiveUpCase& c, bool given_up, bool written, const std::exception_ptr& threw) {
  EXPECT_FALSE(given_up && written) << "given up, and written all the same";
  EXPECT_EQ(given_up, c.given_up);
  if (!given_up) return;
  ASSERT_TRUE(threw) << "a given-up call ends as cancelled";
  try {
    std::rethrow_exception(threw);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace vexa::test
