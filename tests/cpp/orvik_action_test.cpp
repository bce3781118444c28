// Action-sequence operations against the scripted slave: reading a stored gesture back,
// transferring one, running one; the row layout, the command words and partial failures.
#include <gtest/gtest.h>

#include "orvik/action_sequences.hpp"
#include "orvik/api.hpp"
#include "orvik_scripted_hand.hpp"

namespace {

using vexa::log::Level;
using vexa::log_target::kHandClient;
using vexa::orvik::ActionRow;
using vexa::orvik::ActionSequenceId;
using vexa::orvik::ActionSequenceItem;
using vexa::orvik::OrvikFirmwareType;
using vexa::test::HandRequest;
using vexa::test::kReadHolding;
using vexa::test::kWriteMultiple;
using vexa::test::kWriteSingle;

namespace orvik = vexa::orvik;

// Seeds the registers the action operations touch: the command word at 1098, the row count at 1099
// and the 20-register row window from 1100 to 1119. With all of them zero, a gesture read back has
// no rows unless a test sets 1099.
class ActionTest : public vexa::test::ScriptedHandTest {
 protected:
  ActionTest() {
    state->holding[1098] = 0;
    state->holding[1099] = 0;
    for (std::uint16_t i = 0; i < 20; ++i) state->holding[static_cast<std::uint16_t>(1100 + i)] = 0;
  }

  // Fills the window from 1100 upwards. Registers past the end of a shorter row keep their old
  // values, and a row of more than 20 would spill beyond 1119.
  void set_row(const std::vector<std::uint16_t>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) state->holding[static_cast<std::uint16_t>(1100 + i)] = row[i];
  }
};

// Builds a row of consecutive values, so row_of(3) holds 3 to 22. Different starts keep rows apart
// when they show up in the recorded traffic.
ActionRow row_of(std::uint16_t first) {
  ActionRow row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint16_t>(first + i);
  return row;
}

// A row is 20 registers: the index, one unsigned value, then three groups of six, the first
// unsigned and the other two signed. The index is the low byte only, so 0x0103 gives 3. In the
// signed groups 0xFFFF becomes -1 and 0x8000 becomes -32768, while 65535 in the unsigned group
// stays as it is.
TEST_F(ActionTest, RowLayout) {
  const std::vector<std::uint16_t> row = {0x0103, 500,    0, 1, 65535, 3,  4,  5,  0xFFFF, 100,
                                          0x8000, 0x7FFF, 7, 8, 9,     10, 11, 12, 13,     0xFFFE};
  auto item = orvik::action_item_from_registers(row);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (ActionSequenceItem{
                       3, 500, {0, 1, 65535, 3, 4, 5}, {-1, 100, -32768, 32767, 7, 8}, {9, 10, 11, 12, 13, -2}}));
  // One register too few is refused with an error that names both sizes, instead of yielding a
  // partly filled item.
  auto short_row = orvik::action_item_from_registers(std::span(row).first(19));
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message, "action sequence row of 19 registers, expected 20");
}

// A read sends ReadStart, reads the count, reads that many rows and sends ReadFinish. With a count
// of zero both commands still go out and the result is an empty sequence.
TEST_F(ActionTest, ReadIsFramedByReadStartAndReadFinish) {
  struct Case {
    std::uint16_t count_register;
    std::size_t rows;
  };
  // Only the low byte of the count counts.
  const Case cases[] = {{0, 0}, {2, 2}, {0x0102, 2}, {0xFF00, 0}};
  set_row({0x0207, 40, 1, 2, 3, 4, 5, 6, 0xFFFF, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1});
  for (const auto& c : cases) {
    forget();
    // 0x0102 is 258 as a whole register but asks for two rows, and 0xFF00 asks for none.
    state->holding[1099] = c.count_register;
    auto sequence = run(orvik::get_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1));
    ASSERT_TRUE(sequence) << sequence.error().message;
    EXPECT_EQ(sequence->action_id, ActionSequenceId::CustomGesture1);
    ASSERT_EQ(sequence->data.size(), c.rows);
    // The command word carries the command in its high byte and the gesture in its low byte:
    // ReadStart is 3 and CustomGesture1 is 10, which makes 778.
    std::vector<HandRequest> expected = {{kWriteSingle, 1098, 1, {3 * 256 + 10}}, {kReadHolding, 1099, 1, {}}};
    // Every row is read from the same address. The hand moves on to its next row by itself, so the
    // address must not advance with i.
    for (std::size_t i = 0; i < c.rows; ++i) expected.push_back({kReadHolding, 1100, 20, {}});
    expected.push_back({kWriteSingle, 1098, 1, {4 * 256 + 10}});
    EXPECT_EQ(traffic(), expected) << c.count_register;
    // The scripted slave keeps returning the one row set above, so each item decodes alike: 0x0207
    // gives index 7 and the ninth register, 0xFFFF, gives speed -1.
    for (const auto& item : sequence->data) {
      EXPECT_EQ(item.index, 7);
      EXPECT_EQ(item.speeds.front(), -1);
    }
    EXPECT_EQ(records(Level::Debug),
              (std::vector<std::string>{"Slave[1], set_action_cmd: ReadStart, CustomGesture1",
                                        "Slave[1], set_action_cmd: ReadFinish, CustomGesture1"}));
  }
}

// Whichever step fails, the caller gets an error and no partial sequence. That includes
// ReadFinish, which fails the read even though all the rows have arrived.
TEST_F(ActionTest, ReadStopsAtItsFirstFailure) {
  struct Case {
    std::size_t ok_before;  // requests answered before the failing one
    std::string text;
    std::size_t attempts;  // frames of the failing request
  };
  const Case cases[] = {
      {0,
       "Error getting action sequence item: write_single_register(address: 1098, value: 771) failed after 3 "
       "attempts",
       3},
      {1,
       "Error getting action sequence item: read_holding_registers(address: 1099, count: 1) failed after 3 "
       "attempts",
       3},
      // The second of three rows: no third row and no ReadFinish. A row read is never asked again:
      // each read hands out the next row.
      {3, "Error getting action sequence item: read_holding_registers(address: 1100, count: 20) timeout, sent once", 1},
      {5,
       "Error getting action sequence item: write_single_register(address: 1098, value: 1027) failed after 3 "
       "attempts",
       3},
  };
  for (const auto& c : cases) {
    forget();
    // Three rows make six requests: ReadStart, count, three rows, ReadFinish. So ok_before 3 hits
    // the second row and 5 hits ReadFinish.
    state->holding[1099] = 3;
    fail_request_after(c.ok_before);
    auto sequence = run(orvik::get_action_sequence_async(shared, 1, ActionSequenceId::DefaultGesturePinchTwo));
    ASSERT_FALSE(sequence);
    EXPECT_EQ(sequence.error().message, c.text);
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{c.text});
    // Repeated attempts are counted as traffic too: a failed ReadStart leaves 0 + 3 frames, a
    // failed second row 3 + 1.
    EXPECT_EQ(traffic().size(), c.ok_before + c.attempts) << "nothing after the failed request";
  }
}

// The count is written between SetStart and the first row, and each row goes to the same address
// in a single 20-register write. The words are 1 * 256 + 10 = 266 for SetStart and 2 * 256 + 10 =
// 522 for SetFinish.
TEST_F(ActionTest, TransferWritesStartCountRowsFinish) {
  const std::vector<ActionRow> rows = {row_of(1), row_of(100)};
  ASSERT_TRUE(run(orvik::transfer_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1, rows)));
  auto values = [](const ActionRow& r) { return std::vector<std::uint16_t>(r.begin(), r.end()); };
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteSingle, 1098, 1, {266}},
                                                 {kWriteSingle, 1099, 1, {2}},
                                                 {kWriteMultiple, 1100, 20, values(rows[0])},
                                                 {kWriteMultiple, 1100, 20, values(rows[1])},
                                                 {kWriteSingle, 1098, 1, {522}}}));
  EXPECT_EQ(records(Level::Info), std::vector<std::string>{"transfer_action_sequence len: 2, CustomGesture1"});
  EXPECT_EQ(records(Level::Debug), (std::vector<std::string>{"Slave[1], set_action_cmd: SetStart, CustomGesture1",
                                                             "Slave[1], set_action_cmd: SetFinish, CustomGesture1"}));
}

// With no rows the operation still sends SetStart, a count of 0 and SetFinish. DefaultGestureOpen
// is 1, hence the words 257 and 513.
TEST_F(ActionTest, EmptyTransferStillFramesTheCount) {
  ASSERT_TRUE(run(orvik::transfer_action_sequence_async(shared, 1, ActionSequenceId::DefaultGestureOpen, {})));
  EXPECT_EQ(traffic(),
            (std::vector<HandRequest>{
                {kWriteSingle, 1098, 1, {257}}, {kWriteSingle, 1099, 1, {0}}, {kWriteSingle, 1098, 1, {513}}}));
  EXPECT_EQ(records(Level::Info), std::vector<std::string>{"transfer_action_sequence len: 0, DefaultGestureOpen"});
}

// Command and count writes are tried three times because repeating them does no harm. The error
// text shows the row that failed: after four answered requests it is the third one, whose values
// run from 3 to 22.
TEST_F(ActionTest, FailedTransferSendsNothingMoreAndNoFinish) {
  const std::vector<ActionRow> rows = {row_of(1), row_of(2), row_of(3)};
  struct Case {
    std::size_t ok_before;  // requests answered before the failing one
    std::string cause;
    std::size_t attempts;  // frames of the failing request
  };
  const std::string row_write = "write_multiple_registers(address: 1100, data: [";
  const Case cases[] = {
      {0, "write_single_register(address: 1098, value: 271) failed after 3 attempts", 3},
      {1, "write_single_register(address: 1099, value: 3) failed after 3 attempts", 3},
      // A row write is never asked again: each write appends a row.
      {2, row_write + "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]) timeout, sent once", 1},
      {4, row_write + "3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22]) timeout, sent once",
       1},
  };
  for (const auto& c : cases) {
    forget();
    fail_request_after(c.ok_before);
    auto done = run(orvik::transfer_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture6, rows));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Error transferring action sequence: " + c.cause);
    // The message handed to the caller is also logged, once, under the client's own log target.
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{done.error().message});
    EXPECT_EQ(traffic().size(), c.ok_before + c.attempts);
    for (const auto& r : traffic()) EXPECT_NE(r.values, std::vector<std::uint16_t>{2 * 256 + 15}) << "no SetFinish";
  }
}

// Unlike reading and running, a transfer makes no firmware check, so even the protobuf type gets
// its four requests: start, count, one row, finish.
TEST_F(ActionTest, TransferReadsNoFirmwareType) {
  orvik::set_fw_type(OrvikFirmwareType::RS485Protobuf);
  ASSERT_TRUE(run(orvik::transfer_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture2, {row_of(0)})));
  EXPECT_EQ(traffic().size(), 4U);
}

// Running takes a single write: command 6 in the high byte plus the gesture, so 6 * 256 + 1 = 1537
// for DefaultGestureOpen and 6 * 256 + 15 = 1551 for CustomGesture6.
TEST_F(ActionTest, RunWritesTheRunCommand) {
  struct Case {
    ActionSequenceId id;
    std::uint16_t word;
    const char* info;
  };
  const Case cases[] = {
      {ActionSequenceId::DefaultGestureOpen, 1537, "run_action_sequence: DefaultGestureOpen"},
      {ActionSequenceId::DefaultGestureFist, 1538, "run_action_sequence: DefaultGestureFist"},
      {ActionSequenceId::CustomGesture1, 1546, "run_action_sequence: CustomGesture1"},
      {ActionSequenceId::CustomGesture6, 1551, "run_action_sequence: CustomGesture6"},
  };
  for (const auto& c : cases) {
    forget();
    ASSERT_TRUE(run(orvik::run_action_sequence_async(shared, 1, c.id)));
    EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteSingle, 1098, 1, {c.word}}}));
    EXPECT_EQ(records(Level::Info), std::vector<std::string>{c.info});
  }
  forget();
  fail_request_after(0);
  auto failed = run(orvik::run_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Error running action sequence: write_single_register(address: 1098, value: 1546) failed after 3 attempts");
}

// The firmware check is an assertion that breaks down, not an error result, and it comes before
// the info record and before any request.
TEST_F(ActionTest, ReadAndRunNeedAModbusFirmware) {
  orvik::set_fw_type(OrvikFirmwareType::RS485Protobuf);
  EXPECT_EQ(breakdown_of([&] { run(orvik::get_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1)); }),
            "assertion failed: Self::is_modbus()");
  EXPECT_EQ(breakdown_of([&] { run(orvik::run_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1)); }),
            "assertion failed: Self::is_modbus()");
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(records(Level::Info).empty());
  for (auto fw : {OrvikFirmwareType::V1Standard, OrvikFirmwareType::V2Standard}) {
    orvik::set_fw_type(fw);
    EXPECT_TRUE(run(orvik::run_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1)));
    // The count register is still zero here, so this read succeeds without asking for a row.
    EXPECT_TRUE(run(orvik::get_action_sequence_async(shared, 1, ActionSequenceId::CustomGesture1)));
  }
}

}  // namespace
