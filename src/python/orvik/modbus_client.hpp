// PyModbusClient: the hand client class of the `orvik` module.
#pragma once

#include "modbus/shared_modbus_ctx.hpp"
#include "python/classes.hpp"

namespace vexa::py {

Class<modbus::SharedModbusCtx>& client_class();

}  // namespace vexa::py
