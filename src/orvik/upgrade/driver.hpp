// The firmware upgrade driver: checks and loads the image, switches the hand into its upgrade
// mode over Modbus, reopens the port for the procedure the firmware type selects, and starts it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/modbus_ctx.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/operation.hpp"
#include "orvik/upgrade/context.hpp"
#include "orvik/upgrade/link.hpp"
#include "utils/call_off.hpp"
#include "utils/error.hpp"
#include "utils/resource_lines.hpp"

namespace vexa::orvik {

inline constexpr std::uint32_t kCommandFrameBaudrate = 460800;
inline constexpr std::uint32_t kProtobufBaudrate = 115200;
// An upgrade whose hand gives no answer for this long is given up.
inline constexpr std::chrono::seconds kDfuSilenceLimit{30};

struct DfuRequest {
  std::uint8_t slave_id = 0;
  std::string path;
  std::uint64_t wait_secs = 0;  // protobuf procedure: the hand's time to enter its upgrade mode
  std::shared_ptr<DfuReporter> reporter;
  // Set once its caller has given the start up: a start that has not begun by then never begins.
  std::shared_ptr<utils::CallOffMark> given_up;
  // The upgrade's place in the port's line, for its reopen of the port; taken at the call (taken
  // at the reopen when unset).
  std::shared_ptr<utils::ResourceTurn> port_place;
};

struct DfuOptions {
  asio::any_io_executor executor;  // runs the upgrade's task and binds its port
  DfuLinkOpener open_link = open_dfu_serial_link;
  std::chrono::steady_clock::duration silence_limit = kDfuSilenceLimit;
};

// The bridge runtime and serial ports. The environment variable VEXA_DFU_SILENCE_MS, read once,
// shortens the silence limit for tests that cannot wait half a minute.
DfuOptions default_dfu_options();

// `wait_secs` as a duration any timer can add to the clock's present.
std::chrono::steady_clock::duration clamp_wait(std::uint64_t wait_secs);

// Starts an upgrade of `request.slave_id` on the context's port. The caller holds the context.
// Returns once the procedure's task runs and its first request is written; from then on the
// reporter hears the rest. Refused without a trace: an empty path ("file path is empty"), a path
// without metadata ("file not exists"), an image that cannot be loaded (its reason), a record
// with an upgrade under way ("dfu is not available"). After Starting has been reported, a failure
// (register write, close, open, first write, cancellation, a breakdown) closes the context's port
// if it is still open, then reports Aborted.
asio::awaitable<Result<void>> start_dfu(modbus::ModbusCtx& ctx, DfuRequest request, DfuOptions options);

// start_dfu with the client's context locked throughout; a failure is logged at Info on the
// client's target and returned as "Error starting DFU: " with the error.
extern const HandOperation<void(DfuRequest request, DfuOptions options)> start_dfu_async;

// start_dfu_async with its give-up: a start given up before it began never begins, and one that
// began is aborted (the upgrade's task stopped: Aborted is its last report) at the give-up's place
// in the client's line, so that a start made after the give-up finds the hand free.
utils::WithCallOff<Result<void>> start_dfu_give_up(modbus::SharedModbusCtx ctx, DfuRequest request, DfuOptions options);

}  // namespace vexa::orvik
