// The frame of every PyModbusClient method: parse the arguments, borrow the client, convert
// `slave_id`, then let the method convert the rest and hand its operation to the bridge.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "modbus/shared_modbus_ctx.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/orvik/modbus_client.hpp"
#include "python/orvik/values.hpp"

namespace vexa::py {

// Method-table entries: every method takes positional and keyword arguments.
inline constexpr int kMethodArgs = METH_VARARGS | METH_KEYWORDS;

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// A method's name as its argument errors show it, usable as a template argument.
template <std::size_t N>
struct FullName {
  char text[N];
  constexpr FullName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// Parses by the method's parameters, borrows `self` (a non-client raises a TypeError without
// argument prefix) just long enough to take a clone of the shared context with its place in the
// client's line, converts `slave_id`, then `start` converts the rest and hands the operation over.
// The borrow ends before the operation starts: its first stretch runs on this thread and may run
// Python code (logging handlers) that uses the client too.
template <std::size_t N, class Start>
PyObject* client_method(const char* full_name, const std::array<Param, N>& params, PyObject* self, PyObject* args,
                        PyObject* kwargs, Start start) {
  return guarded([&] {
    auto objs = parse(full_name, params, args, kwargs);
    modbus::SharedModbusCtx ctx = client_class().borrow_shared(self)->reserved();
    const auto slave_id = arg(objs[0], "slave_id", to_int<std::uint8_t>);
    return start(std::move(ctx), slave_id, objs);
  });
}

// A method that takes `slave_id` alone.
template <FullName full_name, auto Operation>
PyObject* slave_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 1> params{{{"slave_id"}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const modbus::SharedModbusCtx& ctx, std::uint8_t slave_id, const auto&) {
                         return spawn_operation(Operation(ctx, slave_id));
                       });
}

}  // namespace vexa::py
