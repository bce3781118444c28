// Routing of decoded messages: every kind of message against its log record, buffer change and
// sink call, with frames from the SDK's own builders fed through a core parser; rendering
// failures; a receiver that falls behind; and the end of the task when the last sender goes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "proto/tutel/msg_builder.hpp"
#include "run_coroutine.hpp"
#include "tutel/data.hpp"
#include "tutel/dispatch.hpp"
#include "utils/call_off_mark.hpp"
#include "utils/crc.hpp"

namespace vexa::tutel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Drives decoded messages through the dispatcher and checks where each one ends up: in the log, in
// a record buffer or at the sink. Frames from the SDK's builders are fed to a MessageParser, and
// what its subscription yields is routed either inline by the fixture's feed or by a coroutine on
// an io_context. The buffers and the captured log are shared between tests, so SetUp clears both.
// A dispatch task ends when its channel has lost its last sender, so tests that wait for the end
// first destroy their parsers.
constexpr const char* kData = "vexa_device_sdk::tutel::data";
constexpr const char* kEnums = "vexa_device_sdk::proto::enums";
// Module numbers as they stand in a frame: from_kit puts the sender at index 8 and the receiver at
// index 9.
constexpr std::uint8_t kApp = 1, kDongle = 2, kSensor = 3;

// Owns its strings, and the defaulted equality lets a test compare whole lists of deliveries at
// once.
struct Delivery {
  std::string device_id;
  std::string json;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// Keeps a copy of what is delivered, since the string views need not outlive the call. It has no
// lock: where a task runs on another thread, the test reads the lists only after the task's future
// is ready.
class RecordingSink final : public MessageSink {
 public:
  bool wants = true;
  std::vector<Delivery> deliveries;
  std::vector<std::size_t> batches;  // deliveries made in each batch
  bool wants_messages() override { return wants; }
  void deliver(std::string_view device_id, std::string_view json,
               const std::shared_ptr<const vexa::utils::CallOffMark>&) override {
    deliveries.push_back({std::string(device_id), std::string(json)});
  }
  // Runs the deliveries at once, on the calling thread, and takes the growth of the list as the
  // batch size. The completion is called last, when the batch is fully recorded.
  void batch(const std::function<void()>& deliveries_in_batch, std::move_only_function<void()> done) override {
    const std::size_t before = deliveries.size();
    deliveries_in_batch();
    batches.push_back(deliveries.size() - before);
    done();
  }
};

// A frame to the kit from the SDK's builder; a frame from the kit is the same frame with the
// module bytes turned round and its check value recomputed.
template <class M>
Bytes to_kit(const M& message, std::uint8_t destination) {
  return *proto::build_message(proto::tutel::tutel_builder(), message.encode(), destination);
}
template <class M>
Bytes from_kit(const M& message, std::uint8_t source) {
  Bytes frame = to_kit(message, source);
  frame[8] = source;
  frame[9] = kApp;
  // The last two bytes are the old check value, which no longer fits the changed module bytes.
  // They have to go before the new value is computed, because it covers only what precedes it.
  frame.erase(frame.end() - 2, frame.end());
  const std::uint16_t crc = utils::crc16_modbus(frame);
  // Low byte first: a check value of 0x1234 is appended as 34 12.
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// The order AFE, IMU, magnetometer, flex matches the parameters of sensor() and the expected
// arrays in the tables.
std::array<std::size_t, 4> buffer_sizes() {
  return {afe_buffer().size(), imu_buffer().size(), mag_buffer().size(), flex_buffer().size()};
}

void clear_buffers() {
  afe_buffer().clear();
  imu_buffer().clear();
  mag_buffer().clear();
  flex_buffer().clear();
}

// Builds a message holding just the chosen kinds of data; a sub-message that is not emplaced stays
// absent and so adds no record.
tutel_proto::SensorApp sensor(bool afe, bool imu, bool mag, bool flex) {
  tutel_proto::SensorApp m;
  if (afe) m.afe_data.emplace().seq_num = 1;
  if (imu) m.imu_data.emplace().acc_raw_data = {1, 0, 2, 0, 3, 0};
  if (mag) m.mag_data.emplace().seq_num = 3;
  if (flex) m.flex_data.emplace().channel_adc_value = {Bytes(12, 1)};
  return m;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_buffers();
    test::log_capture().clear();
  }
  // Feeds `frame` to a parser of `type` and routes every item it published.
  void feed(proto::MsgType type, const Bytes& frame, const std::string& device_id = "dev-1") {
    proto::MessageParser parser(device_id, type);
    // The receiver has to exist before receive_data publishes, as the items are read from it
    // afterwards.
    auto rx = parser.subscribe();
    parser.receive_data(frame);
    // Stops at the first empty result instead of waiting. Routing happens on the test's own
    // thread, so its effects can be checked as soon as feed returns.
    for (auto item = rx.try_recv_shared(); item; item = rx.try_recv_shared()) dispatch_message(*item, sink);
  }
  RecordingSink sink;
};

TEST_F(DispatchTest, EveryKindOfMessage) {
  tutel_proto::DongleApp dongle_app;
  dongle_app.msg_id = 5;
  dongle_app.pairing_status = tutel_proto::PairingStatusScope_PairingStatus::Connected;
  tutel_proto::AppDongle app_dongle;
  app_dongle.msg_id = 9;
  tutel_proto::AppSensor app_sensor;
  app_sensor.msg_id = 4;
  tutel_proto::SensorApp response;
  response.msg_id = 7;
  response.acc_data.emplace();   // feeds no buffer
  response.imu_data2.emplace();  // feeds no buffer

  struct Case {
    const char* name;
    proto::MsgType type;
    Bytes frame;
    // An entry of "*" asks only that the record begin with "Received message: " and the row's
    // name, so such a row must be named exactly as the message kind is logged.
    std::vector<std::string> info;       // target tutel::data
    // The last character of each entry is a "*" that is cut off before the comparison; the rest is
    // matched as a prefix.
    std::vector<std::string> debug;      // target proto::enums
    std::array<std::size_t, 4> buffers;  // AFE, IMU, magnetometer, flex
    // Empty for rows whose data goes to the buffers and for the hand message: neither is expected
    // at the sink.
    std::vector<std::string> json;
  };
  const Case cases[] = {
      {"Dongle2App",
       proto::MsgType::Tutel,
       from_kit(dongle_app, kDongle),
       {"Received message: Dongle2App(DongleApp { msg_id: 5, error: ErrNone, device_info: None, setup_info: "
        "None, pairing_status: Connected, ota_resp: None })"},
       {},
       {0, 0, 0, 0},
       {R"({"Dongle2App":{"msgId":5,"pairingStatus":"CONNECTED"}})"}},
      {"App2Dongle",
       proto::MsgType::Tutel,
       to_kit(app_dongle, kDongle),
       {"*"},
       {},
       {0, 0, 0, 0},
       {R"({"App2Dongle":{"msgId":9}})"}},
      {"App2Sensor",
       proto::MsgType::Tutel,
       to_kit(app_sensor, kSensor),
       {"*"},
       {},
       {0, 0, 0, 0},
       {R"({"App2Sensor":{"msgId":4}})"}},
      {"Sensor2App AFE and IMU",
       proto::MsgType::Tutel,
       from_kit(sensor(true, true, false, false), kSensor),
       {},
       {},
       {1, 1, 0, 0},
       {}},
      {"Sensor2App magnetometer",
       proto::MsgType::Tutel,
       from_kit(sensor(false, false, true, false), kSensor),
       {},
       {},
       {0, 0, 1, 0},
       {}},
      {"Sensor2App flex",
       proto::MsgType::Tutel,
       from_kit(sensor(false, false, false, true), kSensor),
       {},
       {},
       {0, 0, 0, 1},
       {}},
      {"Sensor2App all four",
       proto::MsgType::Tutel,
       from_kit(sensor(true, true, true, true), kSensor),
       {},
       {},
       {1, 1, 1, 1},
       {}},
      {"Sensor2App without data",
       proto::MsgType::Tutel,
       from_kit(response, kSensor),
       {},
       {},
       {0, 0, 0, 0},
       {R"({"Sensor2App":{"msgId":7,"accData":{},"imuData2":{}}})"}},
      {"hand App2Mtr",
       proto::MsgType::Orvik,
       *proto::orvik::encode_app_to_mtr({}, 3),
       {},
       {"Received message, device_id: \"dev-1\", message: Orvik(App2Mtr(UAppToMtr { *"},
       {0, 0, 0, 0},
       {}},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test, not per row, so it is called here by hand. It does
    // not touch the sink, which is why the deliveries are cleared separately.
    SetUp();
    sink.deliveries.clear();
    feed(c.type, c.frame);
    auto info = test::log_capture().messages(log::Level::Info, kData);
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(info.size(), c.info.size()) << c.name;
    for (std::size_t i = 0; i < info.size(); ++i) {
      if (c.info[i] == "*")
        EXPECT_TRUE(info[i].starts_with(std::string("Received message: ") + c.name)) << info[i];
      else
        EXPECT_EQ(info[i], c.info[i]) << c.name;
    }
    auto debug = test::log_capture().messages(log::Level::Debug, kEnums);
    ASSERT_EQ(debug.size(), c.debug.size()) << c.name;
    for (std::size_t i = 0; i < debug.size(); ++i) {
      const std::string head = c.debug[i].substr(0, c.debug[i].size() - 1);
      EXPECT_TRUE(debug[i].starts_with(head)) << debug[i];
    }
    EXPECT_EQ(buffer_sizes(), c.buffers) << c.name;
    std::vector<Delivery> expected;
    for (const auto& j : c.json) expected.push_back({"dev-1", j});
    EXPECT_EQ(sink.deliveries, expected) << c.name;
    EXPECT_TRUE(test::log_capture().messages(log::Level::Error, kData).empty()) << c.name;
  }
}

TEST_F(DispatchTest, HandRecordQuotesTheDeviceIdAsADebugString) {
  feed(proto::MsgType::Orvik, *proto::orvik::encode_app_to_mtr({}, 3), "port \"A\"\n");
  auto debug = test::log_capture().messages(log::Level::Debug, kEnums);
  ASSERT_EQ(debug.size(), 1u);
  // In the raw literal, \n is a backslash and an n, whereas the id passed in holds a real line
  // break; the record must show the escaped form.
  EXPECT_TRUE(debug[0].starts_with(R"(Received message, device_id: "port \"A\"\n", message: Orvik(App2Mtr()"))
      << debug[0];
}

TEST_F(DispatchTest, SensorRecordsArriveWhole) {
  tutel_proto::SensorApp m;
  auto& afe = m.afe_data.emplace();
  afe.seq_num = 77;
  // Only the top bit of 32 is set, which a narrower field on the way would lose.
  afe.lead_off_bits = 0x80000000u;
  afe.channel_adc_value = {{0, 0, 1}, {0xFF}};
  auto& imu = m.imu_data.emplace();
  // Above 32767, so the number would not survive a signed 16-bit field.
  imu.seq_num = 40000;
  imu.gyro_raw_data = {1, 2, 3, 4, 5, 6};
  imu.eular_raw_data = {0.5f, -1.0f};
  imu.port = static_cast<tutel_proto::SensorPort>(2);
  const tutel_proto::SensorApp original = m;
  feed(proto::MsgType::Tutel, from_kit(m, kSensor));
  auto afe_out = afe_buffer().take_newest(5, true);
  auto imu_out = imu_buffer().take_newest(5, true);
  ASSERT_EQ(afe_out.size(), 1u);
  ASSERT_EQ(imu_out.size(), 1u);
  EXPECT_EQ(*afe_out[0], *original.afe_data);
  EXPECT_EQ(*imu_out[0], *original.imu_data);
}

// Parsed for a start that is called off before they are routed: a message, sensor data (the flex
// frame takes the recycled path) and a mixed sensor message reach neither the sink nor a buffer;
// those of a start still held, or of a parser no start owns, do.
TEST_F(DispatchTest, MessagesOfACalledOffStartReachNothing) {
  tutel_proto::DongleApp reply;
  reply.msg_id = 5;
  tutel_proto::SensorApp flex_only;
  flex_only.flex_data.emplace().channel_adc_value = {Bytes(12, 1)};
  Bytes frames;
  // The three frames are joined into one run of bytes, so a single receive_data call has to split
  // them again.
  for (const Bytes& frame :
       {from_kit(reply, kDongle), from_kit(sensor(true, true, false, false), kSensor), from_kit(flex_only, kSensor)})
    frames.insert(frames.end(), frame.begin(), frame.end());
  struct Case {
    const char* name;
    bool owned;
    bool called_off;
    // One delivery is the dongle reply. The two sensor messages go to the buffers alone, giving
    // one record each for AFE, IMU and flex.
    std::size_t delivered;
    std::array<std::size_t, 4> buffered;
  };
  const Case cases[] = {
      {"no start owns the parser", false, false, 1, {1, 1, 0, 1}},
      {"its start goes on", true, false, 1, {1, 1, 0, 1}},
      {"its start is called off", true, true, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_buffers();
    sink.deliveries.clear();
    proto::MessageParser parser("dev-1", proto::MsgType::Tutel);
    auto mark = std::make_shared<vexa::utils::CallOffMark>();
    // The origin is set before any bytes arrive, so that the messages parsed below belong to this
    // start.
    if (c.owned) parser.set_origin(mark);
    auto rx = parser.subscribe();
    parser.receive_data(frames);
    // Called off after parsing but before routing, so the decision has to be made at dispatch, not
    // when the message was parsed.
    if (c.called_off) {
      EXPECT_TRUE(mark->call_off());
    }
    std::size_t items = 0;
    for (auto item = rx.try_recv_shared(); item; item = rx.try_recv_shared(), ++items) dispatch_message(*item, sink);
    // All three items must come out in every row; otherwise an empty sink could just mean that
    // nothing had been parsed.
    EXPECT_EQ(items, 3u);
    EXPECT_EQ(sink.deliveries.size(), c.delivered);
    EXPECT_EQ(buffer_sizes(), c.buffered);
  }
}

TEST_F(DispatchTest, MessageThatCannotBeRenderedIsReportedNotDelivered) {
  tutel_proto::DongleApp m;
  m.msg_id = 1;
  // The undeclared number passes through encoding and parsing as it is, and fails only when the
  // JSON needs a name for it.
  m.pairing_status = static_cast<tutel_proto::PairingStatusScope_PairingStatus>(15);  // not declared
  feed(proto::MsgType::Tutel, from_kit(m, kDongle));
  EXPECT_TRUE(sink.deliveries.empty());
  EXPECT_EQ(test::log_capture().messages(log::Level::Error, kData),
            std::vector<std::string>{"Failed to render message as JSON, device_id: dev-1, error: Invalid variant 15"});
  // The Info record is written even though the JSON could not be made.
  EXPECT_EQ(test::log_capture().messages(log::Level::Info, kData).size(), 1u);

  // With nobody to deliver to, nothing is rendered, so nothing fails.
  test::log_capture().clear();
  sink.wants = false;
  feed(proto::MsgType::Tutel, from_kit(m, kDongle));
  EXPECT_TRUE(test::log_capture().messages(log::Level::Error, kData).empty());
  EXPECT_EQ(test::log_capture().messages(log::Level::Info, kData).size(), 1u);
}

// Runs the task on its own thread and hands back its completion.
struct TaskThread {
  asio::io_context io;
  std::future<void> done;
  std::thread thread;
  TaskThread(proto::ParsedMessageChannel::Receiver rx, MessageSink& sink) {
    // The coroutine is queued before the thread starts, because run() returns at once when the
    // context has no work.
    done = test::spawn_future(io.get_executor(), dispatch_parsed_messages(std::move(rx), sink));
    thread = std::thread([this] { io.run(); });
  }
  ~TaskThread() {
    // Ends run() even if the task is still waiting for messages, for instance after a failed
    // ASSERT; without it the join could wait forever.
    io.stop();
    thread.join();
  }
};

TEST_F(DispatchTest, ReceiverThatFellBehindReportsTheLossAndGoesOn) {
  tutel_proto::DongleApp m;
  constexpr std::size_t kExtra = 5;
  // Five more than the channel holds. Nothing reads while they are sent, so messages 1 to 5 are
  // pushed out and the first one delivered is number 6.
  const std::size_t total = proto::MessageParser::kChannelCapacity + kExtra;
  std::optional<proto::MessageParser> parser(std::in_place, "dev-1", proto::MsgType::Tutel);
  auto rx = parser->subscribe();
  for (std::size_t i = 1; i <= total; ++i) {
    m.msg_id = static_cast<std::uint32_t>(i);
    parser->receive_data(from_kit(m, kDongle));
  }
  sink.wants = true;
  parser.reset();  // the last sender: the task drains what is held, then ends
  // Started only after everything has been sent; a task reading alongside could keep up, and the
  // loss would no longer be exactly 5.
  TaskThread task(std::move(rx), sink);
  // The task writes to the sink on its own thread, so the checks below wait until it has finished.
  ASSERT_EQ(task.done.wait_for(test::kStuckAfter), std::future_status::ready);
  EXPECT_EQ(test::log_capture().messages(log::Level::Warn, kData),
            std::vector<std::string>{"Message dispatch fell behind, messages lost: 5"});
  ASSERT_EQ(sink.deliveries.size(), proto::MessageParser::kChannelCapacity);
  EXPECT_EQ(sink.deliveries.front().json, R"({"Dongle2App":{"msgId":6}})");
  EXPECT_EQ(sink.deliveries.back().json, R"({"Dongle2App":{"msgId":)" + std::to_string(total) + "}}");
}

TEST_F(DispatchTest, TaskOutlivesTheParserWhileACopyStillFeeds) {
  auto parser = std::make_unique<proto::MessageParser>("dev-1", proto::MsgType::Tutel);
  // The copy feeds the same channel as the original and counts as a sender of its own.
  auto copy = std::make_unique<proto::MessageParser>(*parser);
  TaskThread task(parser->subscribe(), sink);
  parser.reset();
  tutel_proto::SensorApp m = sensor(false, false, false, true);
  copy->receive_data(from_kit(m, kSensor));
  // Still running: only the copy's sender is left.
  EXPECT_EQ(task.done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  copy.reset();
  ASSERT_EQ(task.done.wait_for(test::kStuckAfter), std::future_status::ready);
  // The record sent through the copy was routed although the parser that gave the receiver was
  // already gone.
  EXPECT_EQ(flex_buffer().size(), 1u);
  EXPECT_TRUE(test::log_capture().messages(log::Level::Warn, kData).empty());
}

}  // namespace
}  // namespace vexa::tutel

namespace vexa::tutel {
namespace {

// However often the streams of one channel are started, through the parser or its copies, one
// task reads it, so each message is routed once; another parser's channel gets its own task.
TEST_F(DispatchTest, OneTaskPerChannelHoweverOftenStarted) {
  // Nothing runs on this context until io.run() below, so all starts and sends are done before
  // either task reads a message.
  asio::io_context io;
  auto parser = std::make_unique<proto::MessageParser>("dev-1", proto::MsgType::Tutel);
  auto copy = std::make_unique<proto::MessageParser>(*parser);
  auto other = std::make_unique<proto::MessageParser>("dev-2", proto::MsgType::Tutel);
  EXPECT_TRUE(start_dispatch(*parser, sink, io.get_executor()));
  EXPECT_FALSE(start_dispatch(*copy, sink, io.get_executor()));
  EXPECT_FALSE(start_dispatch(*parser, sink, io.get_executor()));
  // This temporary copy is gone at the end of the statement, so it does not keep the channel open.
  EXPECT_FALSE(start_dispatch(proto::MessageParser(*copy), sink, io.get_executor()));
  EXPECT_TRUE(start_dispatch(*other, sink, io.get_executor()));

  tutel_proto::DongleApp m;
  // Message 2 goes in through the copy and the others through the parser; a second task on the
  // channel would show up as repeated deliveries.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    m.msg_id = id;
    (id == 2 ? copy : parser)->receive_data(from_kit(m, kDongle));
  }
  m.msg_id = 9;
  other->receive_data(from_kit(m, kDongle));
  // All senders must go before io.run(): it runs on this thread and returns only when both tasks
  // have ended, which they do once their channels have no sender left.
  parser.reset();
  copy.reset();
  other.reset();
  io.run();  // both tasks drain their channels and end
  // The dev-1 task was started first, and its three messages are expected ahead of the one from
  // dev-2.
  EXPECT_EQ(sink.deliveries, (std::vector<Delivery>{{"dev-1", R"({"Dongle2App":{"msgId":1}})"},
                                                    {"dev-1", R"({"Dongle2App":{"msgId":2}})"},
                                                    {"dev-1", R"({"Dongle2App":{"msgId":3}})"},
                                                    {"dev-2", R"({"Dongle2App":{"msgId":9}})"}}));
}

}  // namespace
}  // namespace vexa::tutel

namespace vexa::tutel {
namespace {

// Messages waiting when the task wakes go through the sink in batches of at most 64, in order.
TEST_F(DispatchTest, WaitingMessagesAreDeliveredInBatches) {
  asio::io_context io;
  auto parser = std::make_unique<proto::MessageParser>("dev-1", proto::MsgType::Tutel);
  ASSERT_TRUE(start_dispatch(*parser, sink, io.get_executor()));
  tutel_proto::DongleApp m;
  // Collected first and handed over in one call, so all 100 messages are waiting when the task
  // first runs.
  Bytes frames;
  for (std::uint32_t id = 1; id <= 100; ++id) {
    m.msg_id = id;
    const Bytes f = from_kit(m, kDongle);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  parser->receive_data(frames);
  parser.reset();
  io.run();
  // The first batch is full at 64 and the second takes the remaining 36; the loop below checks
  // that order holds across the boundary.
  EXPECT_EQ(sink.batches, (std::vector<std::size_t>{64, 36}));
  ASSERT_EQ(sink.deliveries.size(), 100u);
  for (std::uint32_t id = 1; id <= 100; ++id) {
    EXPECT_EQ(sink.deliveries[id - 1].json, R"({"Dongle2App":{"msgId":)" + std::to_string(id) + "}}");
  }
}

}  // namespace
}  // namespace vexa::tutel
