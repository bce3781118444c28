// PyModbusClient: the hand client class of the `orvik` module; its objects hold the shared context.
#pragma once

#include "modbus/shared_modbus_ctx.hpp"
#include "python/values.hpp"

namespace vexa::py {

template <>
inline constexpr bool has_class<modbus::SharedModbusCtx> = true;
template <>
Class<modbus::SharedModbusCtx>& class_of<modbus::SharedModbusCtx>();

}  // namespace vexa::py
