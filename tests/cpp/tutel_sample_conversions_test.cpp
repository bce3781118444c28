// Conversions of kit sensor records into rows: every layout, its lengths, and its error record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "tutel/sample_conversions.hpp"

namespace vexa::tutel {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Log target the captured errors are filtered by. The tests that expect a message pin it down; the
// checks for an empty list would pass unnoticed if it stopped matching.
constexpr const char* kTarget = "vexa_device_sdk::data_handler::afe_handler";

std::vector<std::string> errors_logged() { return test::log_capture().messages(log::Level::Error, kTarget); }

class AfeHandlerTest : public ::testing::Test {
 protected:
  // The capture is reached through a global accessor, so it is emptied before each test. Tests
  // that loop over cases clear it again per case, since this runs only once per test.
  void SetUp() override { test::log_capture().clear(); }
};

tutel_proto::FlexData flex(std::uint32_t seq, std::vector<Bytes> parts) {
  tutel_proto::FlexData r;
  r.seq_num = seq;
  r.channel_adc_value = std::move(parts);
  return r;
}

tutel_proto::AfeData afe(std::uint32_t seq, std::uint32_t lead_off, std::vector<Bytes> parts) {
  tutel_proto::AfeData r;
  r.seq_num = seq;
  r.lead_off_bits = lead_off;
  r.channel_adc_value = std::move(parts);
  return r;
}

// Six little-endian 16-bit values, one per channel: bytes 01 02 read as 0x0201 = 513, and 0B 0C as
// 0x0C0B = 3083.
const Bytes kFrame = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

TEST_F(AfeHandlerTest, FlexOneFrameGivesSixChannelValues) {
  std::vector<double> row;
  flex_row(flex(7, {kFrame}), row);
  EXPECT_EQ(row, (std::vector<double>{7, 513.0, 1027.0, 1541.0, 2055.0, 2569.0, 3083.0}));
  EXPECT_TRUE(errors_logged().empty());
}

// With two frames, the row after seq holds both values of channel 0 (513, -1), then both of
// channel 1 (1027, 255), and so on, not frame after frame.
TEST_F(AfeHandlerTest, FlexValuesAreGroupedByChannelAcrossFrames) {
  // Frame 2 holds channel c as 0x100*c - 1 (negative for c = 0): signed little-endian.
  Bytes frame2;
  for (int c = 0; c < 6; ++c) {
    // The cast to unsigned makes the shift below well defined for the negative value: c = 0 gives
    // -1, 0xFFFF, bytes FF FF; c = 1 gives 255, bytes FF 00.
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(0x100 * c - 1));
    frame2.push_back(static_cast<std::uint8_t>(v & 0xFF));
    frame2.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  std::vector<double> row;
  // Split across the list at an odd place: the parts are joined before framing.
  Bytes joined = kFrame;
  joined.insert(joined.end(), frame2.begin(), frame2.end());
  // The cut after byte 5 separates the two bytes of channel 2's first value, and neither part (5
  // and 19 bytes) is a whole number of 12-byte frames.
  flex_row(flex(1, {Bytes(joined.begin(), joined.begin() + 5), Bytes(joined.begin() + 5, joined.end())}), row);
  EXPECT_EQ(row, (std::vector<double>{1, 513, -1, 1027, 255, 1541, 511, 2055, 767, 2569, 1023, 3083, 1279}));
}

// The length is judged on the joined parts, so 12 + 1 bytes are reported as 13 and even the
// complete first frame yields no values. No data at all is not an error.
TEST_F(AfeHandlerTest, FlexBadLengthKeepsSeqAndLogs) {
  struct Case {
    std::vector<Bytes> parts;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{Bytes(10, 0)}, {"Invalid data length: 10"}},
      {{Bytes(12, 0), Bytes(1, 0)}, {"Invalid data length: 13"}},
      {{}, {}},
      {{Bytes{}, Bytes{}}, {}},
  };
  for (const Case& c : cases) {
    test::log_capture().clear();
    std::vector<double> row{99, 98};  // a reused row is cleared first
    flex_row(flex(40000, c.parts), row);
    EXPECT_EQ(row, std::vector<double>{40000});
    EXPECT_EQ(errors_logged(), c.logged);
  }
}

// Full scale 0x7FFFFF (8388607) maps to 403333.33, so one step is 403333.33 / 8388607 = 0.04808.
// The most negative code, 0x800000, lies one step beyond the positive limit.
TEST_F(AfeHandlerTest, AfeSamplesAreSigned24BitBigEndianInMicrovolts) {
  struct Case {
    Bytes sample;
    double expected;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, 0.048081085850527186},
      {{0xFF, 0xFF, 0xFF}, -0.048081085850527186},
      {{0x7F, 0xFF, 0xFF}, 403333.3333333333},
      {{0x80, 0x00, 0x00}, -403333.38141441916},
      {{0x00, 0x00, 0x00}, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<double> row;
    afe_row(afe(1, 2, {c.sample}), row);
    ASSERT_EQ(row.size(), 3u);
    // Compared exactly, so reordering the floating-point arithmetic in the conversion can break
    // this by a last-bit difference. The cast prints the byte as a number, not a character.
    EXPECT_EQ(row[2], c.expected) << int(c.sample[0]);
  }
}

TEST_F(AfeHandlerTest, AfeRowLeadsWithSeqAndLeadOffExactly) {
  std::vector<double> row;
  // The first sample is spread over two parts, 00 00 and 01. Both header values have the top bit
  // set, so passing them through a signed 32-bit type would turn them negative.
  afe_row(afe(0xFFFFFFFFu, 0x80000001u, {{0x00, 0x00}, {0x01}, {0xFF, 0xFF, 0xFF}}), row);
  EXPECT_EQ(row, (std::vector<double>{4294967295.0, 2147483649.0, 0.048081085850527186, -0.048081085850527186}));
}

TEST_F(AfeHandlerTest, AfeBadOrEmptyData) {
  std::vector<double> row;
  afe_row(afe(3, 4, {Bytes(4, 0)}), row);
  EXPECT_EQ(row, (std::vector<double>{3, 4}));
  EXPECT_EQ(errors_logged(), std::vector<std::string>{"Invalid data length: 4"});
  test::log_capture().clear();
  afe_row(afe(3, 4, {}), row);
  EXPECT_EQ(row, (std::vector<double>{3, 4}));
  EXPECT_TRUE(errors_logged().empty());
}

// Input must be whole groups of three axes, 6 bytes: 4 bytes are refused although they hold two
// complete values. Refused input appends nothing.
TEST_F(AfeHandlerTest, AxesAreSigned16BitLittleEndian) {
  struct Case {
    Bytes bytes;
    std::vector<std::int32_t> values;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}, {1, -1, -32768}, {}},
      {{0xFF, 0x7F, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, {32767, 0x1234, 0, 1, 2, 3}, {}},
      {{}, {}, {}},
      {Bytes(7, 0), {}, {"Invalid data length: 7"}},
      {Bytes(4, 0), {}, {"Invalid data length: 4"}},
  };
  for (const Case& c : cases) {
    test::log_capture().clear();
    std::vector<std::int32_t> out{5};  // appends, keeping what is there
    check_afe_data_len(c.bytes, out);
    std::vector<std::int32_t> expected{5};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(errors_logged(), c.logged);
  }
}

// Seq is wrapped to a signed 16-bit value: 40000 becomes 40000 - 65536 = -25536, and 0x12345 loses
// its upper bits to give 0x2345.
TEST_F(AfeHandlerTest, ImuRowTakesLow16BitsOfSeqThenAccThenGyro) {
  struct Case {
    std::uint32_t seq;
    Bytes acc, gyro;
    std::vector<std::int32_t> row;
    std::size_t errors;
  };
  const Bytes gyro = {0x02, 0x00, 0xFE, 0xFF, 0x10, 0x00};
  const Case cases[] = {
      {65535, {}, {}, {-1}, 0},
      {40000, {}, {}, {-25536}, 0},
      {0x12345, {}, {}, {0x2345}, 0},
      {1, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, gyro, {1, 1, 2, 3, 2, -2, 16}, 0},
      {1, Bytes(7, 0), gyro, {1, 2, -2, 16}, 1},
      {1, {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, Bytes(5, 0), {1, 1, 2, 3}, 1},
  };
  for (const Case& c : cases) {
    test::log_capture().clear();
    tutel_proto::ImuData r;
    r.seq_num = c.seq;
    r.acc_raw_data = c.acc;
    r.gyro_raw_data = c.gyro;
    r.eular_raw_data = {1.5f};  // ignored by the row
    std::vector<std::int32_t> row;
    imu_row(r, row);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(errors_logged().size(), c.errors);
  }
}

TEST_F(AfeHandlerTest, MagRow) {
  tutel_proto::MagData r;
  r.seq_num = 32768;
  r.mag_raw_data = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  r.mag_correction_data = {2.0f};
  std::vector<std::int32_t> row;
  mag_row(r, row);
  EXPECT_EQ(row, (std::vector<std::int32_t>{-32768, 256, 512, 768}));
  // The row still holds the previous result, so the expected lone seq also shows that it is
  // cleared first. The log is not cleared in between, so the single message proves the valid
  // record logged none.
  r.mag_raw_data = Bytes(8, 0);
  mag_row(r, row);
  EXPECT_EQ(row, std::vector<std::int32_t>{-32768});
  EXPECT_EQ(errors_logged(), std::vector<std::string>{"Invalid data length: 8"});
}

}  // namespace
}  // namespace vexa::tutel
