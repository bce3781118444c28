// PyModbusClient.start_dfu, the firmware upgrade; its row is in modbus_client.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "modbus/shared_modbus_ctx.hpp"
#include "python/py.hpp"
#include "python/rows.hpp"

namespace vexa::py {

// Wraps the two callables in one reporter and starts the upgrade on a worker: the start reads the
// image file and closes and opens ports, none of which may stall the event loop's thread.
OnWorker<void> start_dfu(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, std::string dfu_file_path,
                         std::uint64_t wait_secs, Ref dfu_state_cb, Ref dfu_progress_cb);

}  // namespace vexa::py
