// Stored gestures: read one back, transfer one, start one.
#include "orvik/action_sequences.hpp"

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

constexpr std::size_t kFingers = 6;

asio::awaitable<Result<ActionSequence>> read_sequence(ModbusCtx& ctx, std::uint8_t slave_id,
                                                      ActionSequenceId action_id) {
  auto started = co_await set_action_cmd(ctx, slave_id, action_id, ActionCmd::ReadStart);
  if (!started) co_return std::unexpected(started.error());
  auto count = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::ActionNum));
  if (!count) co_return std::unexpected(count.error());
  ActionSequence sequence{action_id, {}};
  // The hand keeps the row count in the low byte; the rows pass one by one through ActionData,
  // each read handing out the next, so a row read is never asked again: the repeat would get the
  // row after the lost one.
  const std::size_t rows = low_byte(*count);
  sequence.data.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    auto row = co_await modbus::ctx_read_holding_registers(ctx, slave_id, reg(V1::ActionData), kActionRowRegisters,
                                                           modbus::Send::Answered);
    if (!row) co_return std::unexpected(row.error());
    auto item = action_item_from_registers(*row);
    if (!item) co_return std::unexpected(item.error());
    sequence.data.push_back(std::move(*item));
  }
  auto finished = co_await set_action_cmd(ctx, slave_id, action_id, ActionCmd::ReadFinish);
  if (!finished) co_return std::unexpected(finished.error());
  co_return sequence;
}

asio::awaitable<Result<void>> write_sequence(ModbusCtx& ctx, std::uint8_t slave_id, ActionSequenceId action_id,
                                             std::vector<ActionRow> rows) {
  auto started = co_await set_action_cmd(ctx, slave_id, action_id, ActionCmd::SetStart);
  if (!started) co_return started;
  const auto count = static_cast<std::uint16_t>(rows.size());
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi,
           "transfer_action_sequence len: " + std::to_string(count) + ", " + std::string(enum_name(action_id)));
  auto counted = co_await modbus::write_single_register(ctx, slave_id, reg(V1::ActionNum), count);
  if (!counted) co_return counted;
  for (const ActionRow& row : rows) {
    // Each write appends a row, so none is asked again: a hand that stored the row and whose reply
    // was lost would store it twice. Nothing follows a failed row, the finish command included, so
    // the hand never takes a sequence that may differ from the one sent.
    auto written = co_await modbus::write_multiple_registers(
        ctx, slave_id, reg(V1::ActionData), std::vector<std::uint16_t>(row.begin(), row.end()), modbus::Send::Answered);
    if (!written) co_return written;
  }
  co_return co_await set_action_cmd(ctx, slave_id, action_id, ActionCmd::SetFinish);
}

asio::awaitable<Result<void>> run_sequence(ModbusCtx& ctx, std::uint8_t slave_id, ActionSequenceId action_id) {
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi, "run_action_sequence: " + std::string(enum_name(action_id)));
  co_return co_await set_action_cmd(ctx, slave_id, action_id, ActionCmd::Run);
}

}  // namespace

Result<ActionSequenceItem> action_item_from_registers(std::span<const std::uint16_t> row) {
  if (row.size() < kActionRowRegisters) {
    return fail("action sequence row of " + std::to_string(row.size()) + " registers, expected " +
                std::to_string(kActionRowRegisters));
  }
  ActionSequenceItem item;
  item.index = low_byte(row[0]);
  item.duration = row[1];
  item.positions.assign(row.begin() + 2, row.begin() + 2 + kFingers);
  for (std::size_t i = 0; i < kFingers; ++i) {
    item.speeds.push_back(signed_from_word(row[8 + i]));
    item.strengths.push_back(signed_from_word(row[14 + i]));
  }
  return item;
}

constexpr decltype(get_action_sequence_async) get_action_sequence_async{
    "Error getting action sequence item: ", FirmwareRule::Modbus, &read_sequence};
constexpr decltype(run_action_sequence_async) run_action_sequence_async{
    "Error running action sequence: ", FirmwareRule::Modbus, &run_sequence};
constexpr decltype(transfer_action_sequence_async) transfer_action_sequence_async{
    "Error transferring action sequence: ", FirmwareRule::None, &write_sequence};

}  // namespace vexa::orvik
