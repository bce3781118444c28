// The kit's requests: their messages, the payloads and frames and records of the three builder
// operations, and the message-id counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "proto/tutel/msg_builder.hpp"
#include "proto/tutel/msg_id_counter.hpp"
#include "proto_test_support.hpp"
#include "test_hex.hpp"
#include "tutel/requests.hpp"

namespace {

namespace tp = vexa::tutel_proto;
using vexa::proto::tutel::TutelRequest;
using vexa::test::Bytes;
using vexa::test::hex;

// The Info records are looked up in the capture under this exact string, so it must match the
// target the encoders log with.
constexpr std::string_view kTarget = "vexa_device_sdk::proto::tutel::msg_builder::tutel_msg_builder";

// The requests the kit's device class sends, with the payloads they must encode to.
TEST(TutelRequest, PayloadsAndFrames) {
  using namespace vexa::proto::tutel;
  using namespace vexa::tutel;
  using Cmd = tp::MsgCmd;
  // Only the control box's request carries a hall configuration.
  tp::AppToControlBox box;
  // 300 needs two varint bytes: 300 = 2 * 128 + 44, so the low seven bits go first with the
  // continuation bit (0x2C | 0x80 = 0xAC), then 0x02. The "control box" row expects 08 AC 02 for
  // it.
  box.msg_id = 300;
  box.msg_cmd = Cmd::GetPortStat;
  // emplace() makes the optional submessage present and returns it, so the rate is set in place.
  // It encodes as BA 01 (field 23, length-delimited), length 02, then 08 02.
  box.hall_config.emplace().hall_sr = tp::SamplingRate::SamplingRate25;

  struct Case {
    const char* name;
    vexa::Result<TutelRequest> request;
    std::uint32_t msg_id;
    std::uint8_t destination;
    const char* payload;
  };
  // Payloads are protobuf wire bytes, each key being field << 3 | wire type: 08 is field 1 (the
  // id), 10 is field 2 (the command), 52 is field 10 with a length. In "imu 100 as fifth", 08 05
  // is id 5 and 52 04 opens a four-byte submessage holding 08 03 10 04. A submessage that is
  // present but all default still leaves its key and a zero length, as in A2 01 00. All rows are
  // encoded here, before the first check runs.
  const Case cases[] = {
      {"start stream", encode_app_to_sensor(sensor_command(1, Cmd::StartDataStream)), 1, 3, "08 01 10 06"},
      {"config get", encode_app_to_dongle(dongle_query(2, DongleMsgType::ConfigGet)), 2, 2, "08 02 10 02"},
      {"dongle info first", encode_app_to_dongle(dongle_query(1, DongleMsgType::ConfigGet)), 1, 2, "08 01 10 02"},
      {"pair get", encode_app_to_dongle(dongle_query(3, DongleMsgType::PairGet)), 3, 2, "08 03 10 04"},
      {"pair stat", encode_app_to_dongle(dongle_query(4, DongleMsgType::PairStat)), 4, 2, "08 04 10 05"},
      {"device info", encode_app_to_sensor(sensor_command(6, Cmd::GetDeviceInfo)), 6, 3, "08 06 10 01"},
      {"port stat", encode_app_to_sensor(sensor_command(8, Cmd::GetPortStat)), 8, 3, "08 08 10 03"},
      {"sensor cfg", encode_app_to_sensor(sensor_command(11, Cmd::GetSensorConfig)), 11, 3, "08 0B 10 04"},
      {"stop stream", encode_app_to_sensor(sensor_command(12, Cmd::StopDataStream)), 12, 3, "08 0C 10 07"},
      {"imu 100 as fifth", encode_app_to_sensor(imu_config_request(5, TutelImuSampleRate::IMU_SR_100)), 5, 3,
       "08 05 52 04 08 03 10 04"},
      {"afe 500 as seventh", encode_app_to_sensor(afe_config_request(7, AfeSampleRate::AFE_SR_500, 255)), 7, 3,
       "08 07 A2 01 05 08 04 10 FF 01"},
      {"imu unused: mode alone", encode_app_to_sensor(imu_config_request(13, TutelImuSampleRate::IMU_SR_UNUSED)), 13, 3,
       "08 0D 52 02 08 03"},
      {"afe all zero: present, empty", encode_app_to_sensor(afe_config_request(14, AfeSampleRate::AFE_SR_INVALID, 0)),
       14, 3, "08 0E A2 01 00"},
      {"flex none: present, empty", encode_app_to_sensor(flex_config_request(9, SamplingRate::SAMPLING_RATE_NONE)), 9,
       3, "08 09 CA 01 00"},
      {"flex 50", encode_app_to_sensor(flex_config_request(10, SamplingRate::SAMPLING_RATE_50)), 10, 3,
       "08 0A CA 01 02 08 03"},
      // An id of 0 is left out of the payload, and so is a command of 0.
      {"id 0", encode_app_to_sensor(sensor_command(0, Cmd::ReqNone)), 0, 3, ""},
      {"largest id", encode_app_to_sensor(sensor_command(0xFFFFFFFF, Cmd::GetDeviceInfo)), 0xFFFFFFFF, 3,
       "08 FF FF FF FF 0F 10 01"},
      {"control box", encode_app_to_mcu(box), 300, 3, "08 AC 02 10 03 BA 01 02 08 02"},
  };
  for (const auto& c : cases) {
    // A failed encode ends the test here, since the checks below dereference the result.
    ASSERT_TRUE(c.request) << c.name;
    EXPECT_EQ(c.request->msg_id, c.msg_id) << c.name;
    // The expected frame is built around the listed payload, so a row fails on a wrong destination
    // as well as on wrong payload bytes.
    EXPECT_EQ(c.request->frame, vexa::test::kit_frame(1, c.destination, hex(c.payload))) << c.name;
  }
}

// Two frames byte for byte, their check values as python3-crcmod's "modbus" gives them.
TEST(TutelRequest, WholeFrames) {
  using namespace vexa::proto::tutel;
  // The same request as the "start stream" row, spelled out here without kit_frame, so an error
  // shared by that helper and the encoder would still show.
  EXPECT_EQ(encode_app_to_sensor(vexa::tutel::sensor_command(1, tp::MsgCmd::StartDataStream))->frame,
            (Bytes{'Q', 'X', 'V', 'T', 0x02, 0x0C, 0x04, 0x00, 0x01, 0x03, 0x00, 0x08, 0x01, 0x10, 0x06, 0x47, 0x54}));
  EXPECT_EQ(encode_app_to_dongle(vexa::tutel::dongle_query(2, tp::DongleMsgTypeScope_DongleMsgType::ConfigGet))->frame,
            (Bytes{'Q', 'X', 'V', 'T', 0x02, 0x0C, 0x04, 0x00, 0x01, 0x02, 0x00, 0x08, 0x02, 0x10, 0x02, 0xB7, 0x46}));
}

TEST(TutelRequest, InfoRecordCarriesTheJson) {
  using namespace vexa::proto::tutel;
  auto& capture = vexa::test::log_capture();
  // The capture may already hold records, and the comparison below is of the whole list, so
  // leftovers would fail it.
  capture.clear();
  const tp::AppSensor flex = vexa::tutel::flex_config_request(3, vexa::tutel::SamplingRate::SAMPLING_RATE_25);
  // Only the id is set: the command stays at its default and is absent from the expected JSON.
  tp::AppToControlBox box;
  box.msg_id = 4;
  // 5 is no command: the JSON cannot be written, the frame still is, and the record keeps its text.
  tp::AppSensor unnamed = vexa::tutel::sensor_command(6, static_cast<tp::MsgCmd>(5));
  // The order of these five calls is the order of the records expected below.
  ASSERT_TRUE(encode_app_to_dongle(vexa::tutel::dongle_query(1, tp::DongleMsgTypeScope_DongleMsgType::PairStat)));
  ASSERT_TRUE(encode_app_to_sensor(vexa::tutel::sensor_command(2, tp::MsgCmd::GetPortStat)));
  ASSERT_TRUE(encode_app_to_sensor(flex));
  ASSERT_TRUE(encode_app_to_mcu(box));
  auto broken = encode_app_to_sensor(unnamed);
  ASSERT_TRUE(broken);
  // The unnamed command still goes out as a plain varint, 10 05.
  EXPECT_EQ(broken->frame, vexa::test::kit_frame(1, 3, hex("08 06 10 05")));
  EXPECT_EQ(capture.messages(vexa::log::Level::Info, kTarget),
            (std::vector<std::string>{
                R"(encode_app_to_dongle, msg: {"msgId":1,"msgType":"PAIR_STAT"})",
                R"(encode_app_to_sensor, {"msgId":2,"msgCmd":"GET_PORT_STAT"})",
                R"(encode_app_to_sensor, {"msgId":3,"flexConfig":{"sampleRate":"SAMPLING_RATE_25"}})",
                R"(encode_app_to_mcu, msg: {"msgId":4})",
                "encode_app_to_sensor, ",
            }));

  // A level that lets no Info record through: no record, and the frame is the same.
  capture.clear();
  vexa::log::set_max_level(vexa::log::Level::Warn);
  auto quiet = encode_app_to_sensor(vexa::tutel::sensor_command(2, tp::MsgCmd::GetPortStat));
  // Put back before the assertions: a failing ASSERT returns at once and would leave the Warn
  // level to later tests.
  vexa::log::set_max_level(vexa::log::Level::Trace);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->frame, vexa::test::kit_frame(1, 3, hex("08 02 10 03")));
  EXPECT_TRUE(capture.messages(vexa::log::Level::Info, kTarget).empty());
}

TEST(TutelMsgIdCounter, CountsFromOneAndSkipsZeroWhenItWraps) {
  vexa::proto::tutel::TutelMsgIdCounter fresh;
  EXPECT_EQ(fresh.next(), 1u);
  EXPECT_EQ(fresh.next(), 2u);

  // The starting value is itself the first id handed out, so four calls cover the last two ids and
  // the first two after the wrap.
  vexa::proto::tutel::TutelMsgIdCounter near_end(0xFFFFFFFE);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(near_end.next());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}));
}

TEST(TutelMsgIdCounter, ConcurrentCallersNeverShareAnId) {
  // Started just below the wrap, so that the skipped 0 is raced for too.
  vexa::proto::tutel::TutelMsgIdCounter counter(0xFFFFFFFF - 5000);
  constexpr int kThreads = 4;
  // 4 * 5000 = 20000 ids are taken: 5001 from the start up to 0xFFFFFFFF, then 1 to 14999. The two
  // ranges don't overlap, so a correct counter gives no duplicates.
  constexpr int kEach = 5000;
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed and the counter is the only thing contended.
  std::vector<std::vector<std::uint32_t>> taken(kThreads);
  {
    // The jthreads join when this block ends, so every id is in before the vectors are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while threads run; the counter
      // and vectors outlive the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(counter.next());
      });
    }
  }
  std::vector<std::uint32_t> all;
  for (const auto& ids : taken) all.insert(all.end(), ids.begin(), ids.end());
  // Sorting brings equal ids together, which adjacent_find relies on.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Checked apart from duplicates, as a 0 handed out once would be unique.
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
