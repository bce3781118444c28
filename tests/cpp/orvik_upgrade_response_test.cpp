// Responses of the command-frame upgrade: every check of one frame, and frames cut out of reads
// that split, join or garble them.
#include "orvik/upgrade/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "test_hex.hpp"

namespace {

using vexa::orvik::DfuResponse;
using vexa::orvik::DfuResponseAssembler;
using vexa::orvik::parse_dfu_response;
using vexa::test::hex;
namespace orvik = vexa::orvik;

using Bytes = std::vector<std::uint8_t>;

// `body` (0xA5, slave, n, command, data) followed by its 8-bit sum.
Bytes summed(Bytes body) {
  // The sum starts at the 0xA5 itself and covers the whole body, and the cast back to a byte drops
  // carries. For A5 01 00 it is A6; for A5 FF 04 F2 FF FF FF the total 0x597 leaves 97.
  std::uint8_t sum = 0;
  for (auto b : body) sum = static_cast<std::uint8_t>(sum + b);
  body.push_back(sum);
  return body;
}

TEST(DfuResponseParse, EveryRefusalHasItsText) {
  struct Case {
    Bytes frame;
    std::string text;
  };
  // The length byte n counts the command and its data, so a whole frame has n + 4 bytes: A5 01 02
  // F4 00 has five of its six. Frames passed through `summed` carry a right sum, so they get past
  // the checksum check and are refused for the length byte, the command or the amount of data.
  const std::vector<Case> cases = {
      {hex("A5 01 01"), "Response too short"},
      {hex("5A 01 01 F0 50"), "Invalid frame header"},
      {hex("A5 01 02 F4 00"), "Length mismatch"},       // one byte short
      {hex("A5 01 01 F0 97 00"), "Length mismatch"},    // one byte over
      {hex("A5 01 02 F4 00 A0"), "Checksum mismatch"},  // sum is 9C
      {summed(hex("A5 01 00")), "No data in response"},
      {summed(hex("A5 01 02 F5 00")), "Unknown command type"},
      {summed(hex("A5 01 02 EF 00")), "Unknown command type"},
      {summed(hex("A5 01 06 F0 01 02 03 04 05")), "Invalid device info response"},
      {summed(hex("A5 01 01 F1")), "Invalid start upgrade response"},
      {summed(hex("A5 01 03 F2 00 00")), "Invalid transfer data response"},
      {summed(hex("A5 01 01 F3")), "Invalid transfer done response"},
      {summed(hex("A5 01 01 F4")), "Invalid exit upgrade response"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dfu_response(c.frame);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.text);
  }
}

TEST(DfuResponseParse, EachCommandsDataIsRead) {
  auto info = parse_dfu_response(summed(hex("A5 01 07 F0 01 02 03 04 05 06")));
  ASSERT_TRUE(info);
  // std::get throws if the parser chose another alternative, so a wrong response type fails the
  // test as well.
  const auto& device = std::get<orvik::DeviceInfoResp>(*info);
  EXPECT_EQ(device.slave_id, 1);
  EXPECT_EQ(device.firmware_version, "1.2.3");
  EXPECT_EQ(device.hardware_version, "4.5.6");

  auto data = parse_dfu_response(summed(hex("A5 07 04 F2 01 23 45")));
  ASSERT_TRUE(data);
  // The three offset bytes are read high byte first: 01 23 45 gives 0x012345. Slave 7 shows that
  // the id comes from the frame and is not a fixed 1.
  EXPECT_EQ(std::get<orvik::TransferDataResp>(*data).offset, 0x012345u);
  EXPECT_EQ(orvik::response_slave(*data), 7);

  auto start = parse_dfu_response(summed(hex("A5 01 02 F1 01")));
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<orvik::StartUpgradeResp>(*start).status, 1);
  auto done = parse_dfu_response(summed(hex("A5 01 02 F3 02")));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<orvik::TransferDoneResp>(*done).status, 2);
  // Data beyond what is read is ignored.
  auto exit = parse_dfu_response(summed(hex("A5 01 03 F4 00 FF")));
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<orvik::ExitUpgradeResp>(*exit).status, 0);
  // A sum past 255 keeps its low byte.
  EXPECT_TRUE(parse_dfu_response(summed(hex("A5 FF 04 F2 FF FF FF"))));
}

// What an assembler fed `chunks` one by one yields: "ok:<offset>" per Transfer Data response,
// the reason of each drop, and at the end "end:<reason>" for bytes left over.
std::vector<std::string> assemble(const std::vector<Bytes>& chunks) {
  // One assembler serves all chunks, so the start of a frame left by one append can be completed
  // by the next.
  DfuResponseAssembler assembler;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    assembler.append(chunk);
    // Drained after each append, since one chunk may complete several responses. The outer
    // optional says whether there is an item; the inner result says whether it is a response or
    // the reason of a drop.
    while (auto item = assembler.next()) {
      if (!*item) {
        out.push_back(std::string(item->error()));
      } else if (auto* data = std::get_if<orvik::TransferDataResp>(&**item)) {
        out.push_back("ok:" + std::to_string(data->offset));
      } else {
        out.push_back("ok");
      }
    }
  }
  if (auto rest = assembler.finish()) out.push_back("end:" + std::string(*rest));
  return out;
}

// The length byte 4 stands for the command and three offset bytes. Only the low 24 bits of
// `offset` are sent, so test offsets must stay below 0x1000000.
Bytes data_resp(std::uint32_t offset) {
  return summed({0xA5, 0x01, 0x04, 0xF2, std::uint8_t(offset >> 16), std::uint8_t(offset >> 8), std::uint8_t(offset)});
}

Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DfuResponseAssembler, SplitReadsAtEveryPointGiveOneResponse) {
  const Bytes frame = data_resp(0x0A5A5);  // data that holds 0xA5 itself
  // The frame has eight bytes, so the cuts run from 1 to 7 and neither piece is ever empty. Cuts
  // at 5 and 6 make the second read begin with a data byte 0xA5, which must not be taken for a new
  // frame.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes tail(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end());
    EXPECT_EQ(assemble({head, tail}), std::vector<std::string>{"ok:42405"}) << "cut at " << cut;
  }
}

TEST(DfuResponseAssembler, OneByteReadsAndJoinedResponses) {
  const Bytes two = concat({data_resp(60), data_resp(120)});
  std::vector<Bytes> bytes;
  // The braces make a one-byte chunk holding b, so the 16 bytes of the two frames arrive as 16
  // reads.
  for (auto b : two) bytes.push_back({b});
  EXPECT_EQ(assemble(bytes), (std::vector<std::string>{"ok:60", "ok:120"}));
  EXPECT_EQ(assemble({two}), (std::vector<std::string>{"ok:60", "ok:120"}));
  EXPECT_EQ(assemble({concat({two, data_resp(180)})}), (std::vector<std::string>{"ok:60", "ok:120", "ok:180"}));
}

TEST(DfuResponseAssembler, GarbageIsDroppedWithItsReasonAndTheStreamResynchronises) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<std::string> expected;
  };
  Bytes bad_sum = data_resp(60);
  // Flips the lowest bit of the sum, D8 to D9, and leaves the length right, so only the checksum
  // check can refuse this frame.
  bad_sum.back() ^= 0x01;
  Bytes no_data = summed(hex("A5 01 00"));
  // A run of dropped bytes gives one reason, not one per byte: 00 13 37 yields a single "Invalid
  // frame header". In the stray start, 3C promises 64 bytes while only 11 are there. An incomplete
  // frame at the end is reported by finish(), not by next().
  const std::vector<Case> cases = {
      {"noise before", {concat({hex("00 13 37"), data_resp(60)})}, {"Invalid frame header", "ok:60"}},
      {"bad sum then good", {concat({bad_sum, data_resp(60)})}, {"Checksum mismatch", "ok:60"}},
      // A stray 0xA5 whose length byte promises more than ever comes: the whole frame after it wins.
      {"stray start", {concat({hex("A5 01 3C"), data_resp(120)})}, {"Length mismatch", "ok:120"}},
      {"parsed but refused", {concat({no_data, data_resp(60)})}, {"No data in response", "ok:60"}},
      {"cut off at the end", {concat({data_resp(60), hex("A5 01")})}, {"ok:60", "end:Response too short"}},
      {"longer cut off", {hex("A5 01 04 F2 00")}, {"end:Length mismatch"}},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble(c.chunks), c.expected) << c.name;
}

}  // namespace
