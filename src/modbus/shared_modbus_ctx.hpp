// The shared handle of one Modbus context: reference-counted, one first-come-first-served lock.
#pragma once

#include "modbus/modbus_ctx.hpp"
#include "utils/shared_guarded.hpp"

namespace vexa::modbus {

// Every copy keeps the context (its port with it) alive; all access goes through lock(), so the
// operations of one client never interleave on the bus.
using SharedModbusCtx = utils::SharedGuarded<ModbusCtx>;

}  // namespace vexa::modbus
