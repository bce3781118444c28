// The kit's record buffers: trimming to the limit, newest-first takes with and without cleaning,
// and the routing of a sensor message's data into the four buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tutel/data.hpp"
#include "tutel/sensor_buffer_limits.hpp"
#include "utils/slot.hpp"

namespace vexa::tutel {
namespace {

using Seqs = std::vector<std::uint32_t>;

// Exercises the record buffers and the routing that fills them. Records carry rising sequence
// numbers, so a list of those numbers shows which records a take returned, in what order, and
// which stayed behind. The buffer tests build their own limit and buffer, while the routing tests
// work on the process-wide buffers and clear them first, since records left by an earlier case
// would be counted. The last test covers a slot that hands back the value it replaces.
tutel_proto::FlexData rec(std::uint32_t seq) {
  tutel_proto::FlexData r;
  r.seq_num = seq;
  // Only the low byte fits here, so record 1001 carries 233; seq_num is what tells records apart.
  r.channel_adc_value = {{static_cast<std::uint8_t>(seq)}};
  return r;
}

Seqs seqs(const std::vector<RecordRef<tutel_proto::FlexData>>& records) {
  Seqs out;
  for (const auto& r : records) out.push_back(r->seq_num);
  return out;
}

// The limit is declared before the buffer because the buffer is built from it and follows later
// changes to it.
struct Fixture {
  BufferLimit limit;
  FlexBuffer buffer{limit};
  explicit Fixture(std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i) buffer.append(rec(i));
  }
  // Takes everything and empties the buffer, so a test calls it last to see what was left.
  Seqs drain() { return seqs(buffer.take_newest(std::numeric_limits<std::size_t>::max(), true)); }
};

TEST(TutelDataBuffer, TakeSequences) {
  // Steps of one case run in order on the same buffer, and returned lists oldest to newest. With 1
  // to 5 held, taking 2 gives 4 and 5, taking 2 more gives 2 and 3, and 1 is left.
  struct Step {
    std::size_t take;
    bool clean;
    Seqs returned;
  };
  struct Case {
    const char* name;
    std::uint32_t held;
    std::vector<Step> steps;
    Seqs left;
  };
  // The largest count must be cut down to the number of records held; arithmetic on it as it
  // stands could wrap round.
  const std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"empty", 0, {{5, false, {}}, {5, true, {}}}, {}},
      {"take 0 keeps", 5, {{0, false, {}}}, {1, 2, 3, 4, 5}},
      {"take 0 with clean empties", 5, {{0, true, {}}}, {}},
      {"newest first, older kept", 5, {{2, false, {4, 5}}, {2, false, {2, 3}}}, {1}},
      {"clean drops the older ones", 5, {{2, true, {4, 5}}}, {}},
      {"take beyond count", 3, {{10, false, {1, 2, 3}}}, {}},
      {"take of a huge caller number", 3, {{kHuge, false, {1, 2, 3}}}, {}},
      {"exact count", 3, {{3, false, {1, 2, 3}}, {1, false, {}}}, {}},
  };
  for (const Case& c : cases) {
    Fixture f(c.held);
    for (const Step& s : c.steps) {
      EXPECT_EQ(seqs(f.buffer.take_newest(s.take, s.clean)), s.returned) << c.name;
    }
    EXPECT_EQ(f.drain(), c.left) << c.name;
  }
}

TEST(TutelDataBuffer, RecordsComeOutWhole) {
  BufferLimit limit;
  FlexBuffer buffer(limit);
  tutel_proto::FlexData r = rec(9);
  r.error = static_cast<tutel_proto::ConfigErr>(1);
  r.channel_adc_value = {{1, 2}, {3}};
  buffer.append(r);
  auto out = buffer.take_newest(1, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], r);
}

TEST(TutelDataBuffer, LimitTrimsOnAppend) {
  struct Case {
    std::size_t limit;
    std::uint32_t appends;
    Seqs left;
  };
  // Trimming drops the oldest: five appends under a limit of 3 leave 3, 4 and 5. A limit of 0
  // keeps nothing, as each record is trimmed by its own append.
  const Case cases[] = {
      {3, 5, {3, 4, 5}},
      {0, 4, {}},
      {1, 2, {2}},
      {1000, 3, {1, 2, 3}},
      {std::numeric_limits<std::size_t>::max(), 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Fixture f(0);
    f.limit.set(c.limit);
    for (std::uint32_t i = 1; i <= c.appends; ++i) f.buffer.append(rec(i));
    EXPECT_EQ(f.drain(), c.left) << c.limit;
  }
}

TEST(TutelDataBuffer, LoweredLimitTakesEffectAtTheNextAppend) {
  Fixture f(1000);
  EXPECT_EQ(f.limit.get(), kDefaultBufferLimit);
  f.buffer.append(rec(1001));  // at the default limit: the oldest goes
  EXPECT_EQ(f.buffer.size(), 1000u);
  f.limit.set(2);
  // Setting the limit does not touch the records already held. The next append does the trimming,
  // from 1001 records down to the newest two.
  EXPECT_EQ(f.buffer.size(), 1000u);
  f.buffer.append(rec(1002));
  EXPECT_EQ(f.drain(), (Seqs{1001, 1002}));
}

TEST(TutelDataBuffer, ClearEmptiesButKeepsTheLimit) {
  Fixture f(4);
  f.limit.set(2);
  f.buffer.clear();
  EXPECT_EQ(f.buffer.size(), 0u);
  for (std::uint32_t i = 1; i <= 3; ++i) f.buffer.append(rec(i));
  EXPECT_EQ(f.drain(), (Seqs{2, 3}));
}

TEST(TutelDataBuffer, ConcurrentAppendsAndTakesLoseNothingBelowTheLimit) {
  BufferLimit limit;
  // With no effective limit, a slow reader cannot cause records to be trimmed, so a missing number
  // can only mean a lost record.
  limit.set(std::numeric_limits<std::size_t>::max());
  FlexBuffer buffer(limit);
  constexpr std::uint32_t kCount = 20000;
  std::thread writer([&] {
    for (std::uint32_t i = 1; i <= kCount; ++i) buffer.append(rec(i));
  });
  std::vector<Seqs> runs;
  std::size_t total = 0;
  // A take may come back empty while the writer is behind; it adds nothing to the total and the
  // loop tries again.
  while (total < kCount) {
    runs.push_back(seqs(buffer.take_newest(7, false)));
    total += runs.back().size();
  }
  writer.join();
  Seqs taken;
  for (const Seqs& run : runs) {
    // Each take keeps arrival order.
    EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    taken.insert(taken.end(), run.begin(), run.end());
  }
  // Once sorted, index i must hold i + 1, so a lost or doubled record shows up as a mismatch.
  std::sort(taken.begin(), taken.end());
  ASSERT_EQ(taken.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(taken[i], i + 1);
}

TEST(TutelSensorData, EachPresentSubMessageFeedsItsBuffer) {
  struct Case {
    bool afe, imu, mag, flex;
  };
  const Case cases[] = {
      {false, false, false, false}, {true, true, false, false}, {false, false, true, false},
      {false, false, false, true},  {true, true, true, true},
  };
  std::uint32_t seq = 100;
  for (const Case& c : cases) {
    afe_buffer().clear();
    imu_buffer().clear();
    mag_buffer().clear();
    flex_buffer().clear();
    tutel_proto::SensorApp m;
    m.msg_id = 3;
    // These two are present in every case, so the first row, with no other data, must still return
    // 0.
    m.acc_data.emplace();   // no buffer
    m.imu_data2.emplace();  // no buffer
    // The counter runs on across sub-messages and cases, so a record left from an earlier case
    // would not compare equal.
    if (c.afe) m.afe_data.emplace().seq_num = ++seq;
    if (c.imu) m.imu_data.emplace().seq_num = ++seq;
    if (c.mag) m.mag_data.emplace().seq_num = ++seq;
    if (c.flex) m.flex_data.emplace().seq_num = ++seq;
    // Copied beforehand so that the comparison does not depend on what append_sensor_data does
    // with m.
    const tutel_proto::SensorApp original = m;
    EXPECT_EQ(append_sensor_data(m), int(c.afe) + int(c.imu) + int(c.mag) + int(c.flex));
    // An absent sub-message must leave its buffer empty, and a present one must have added exactly
    // one equal record.
    auto one = [](auto& buffer, const auto& expected) {
      auto out = buffer.take_newest(10, true);
      if (!expected) return out.empty();
      return out.size() == 1 && *out[0] == *expected;
    };
    EXPECT_TRUE(one(afe_buffer(), original.afe_data));
    EXPECT_TRUE(one(imu_buffer(), original.imu_data));
    EXPECT_TRUE(one(mag_buffer(), original.mag_data));
    EXPECT_TRUE(one(flex_buffer(), original.flex_data));
  }
}

TEST(TutelSensorData, MessageLivesUntilItsLastRecordLeavesTheBuffers) {
  afe_buffer().clear();
  imu_buffer().clear();
  auto message = std::make_shared<tutel_proto::SensorApp>();
  message->afe_data.emplace().seq_num = 1;
  message->imu_data.emplace().seq_num = 2;
  // A weak pointer watches the message without keeping it alive.
  std::weak_ptr<const tutel_proto::SensorApp> alive = message;
  // The move gives up the test's own reference, and the temporary ends with this statement.
  EXPECT_EQ(append_sensor_data(std::shared_ptr<const tutel_proto::SensorApp>(std::move(message))), 2);
  EXPECT_FALSE(alive.expired());  // held by the two records only
  auto afe = afe_buffer().take_newest(1, false);
  ASSERT_EQ(afe.size(), 1u);
  EXPECT_EQ(afe[0]->seq_num, 1u);
  // The take already removed the AFE record from its buffer, so clearing the result drops that
  // record's hold on the message.
  afe.clear();
  EXPECT_FALSE(alive.expired());  // the IMU record still holds it
  imu_buffer().clear();
  EXPECT_TRUE(alive.expired());
}

TEST(TutelSensorData, ProcessWideLimitsStartAtTheDefault) {
  for (auto* limit : {&flex_buffer_limit, &afe_buffer_limit, &imu_buffer_limit, &mag_buffer_limit}) {
    EXPECT_EQ(limit().get(), 1000u);
  }
  EXPECT_NE(&flex_buffer_limit(), &afe_buffer_limit());
}

TEST(CallbackSlot, ReplaceHandsBackThePreviousValue) {
  utils::Slot<std::string> slot;
  EXPECT_FALSE(slot.occupied());
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_EQ(slot.replace("a"), std::nullopt);
  EXPECT_TRUE(slot.occupied());
  EXPECT_EQ(slot.replace("b"), std::optional<std::string>("a"));
  EXPECT_EQ(slot.get(), std::optional<std::string>("b"));
}

}  // namespace
}  // namespace vexa::tutel
