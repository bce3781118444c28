// The `ble` child module: enum classes, then the adapter, scan and connection functions, then the
// seven callback setters.
#include <array>
#include <string>
#include <vector>

#include "ble/lib.hpp"
#include "python/args.hpp"
#include "python/ble/callbacks.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/registry.hpp"

namespace vexa::py {

namespace {

// Operations without a value: the awaitable resolves to ().
asio::awaitable<Result<void>> init_op() {
  co_await ble::init_adapter();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connect_op(std::string id) {
  auto op = ble::connect_ble(std::move(id));
  co_await std::move(op);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> disconnect_op(std::string id) {
  auto op = ble::disconnect_ble(std::move(id));
  co_await std::move(op);
  co_return Result<void>{};
}

PyObject* init_adapter(PyObject*, PyObject*) {
  return guarded([] { return spawn(init_op()); });
}

PyObject* start_scan(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"with_uuids", false}}};
    auto [uuids_obj] = parse("start_scan()", params, args, kwargs);
    std::vector<std::string> uuids;
    if (uuids_obj && uuids_obj != Py_None) uuids = arg(uuids_obj, "with_uuids", [](PyObject* o) {
      return to_list(o, to_text);
    });
    return spawn(ble::start_scan(std::move(uuids)));
  });
}

PyObject* stop_scan(PyObject*, PyObject*) {
  return guarded([] { return spawn(ble::stop_scan()); });
}

// Connect and disconnect raise their events from workers, never inside the Python call.
PyObject* connect(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"id"}}};
    auto [id_obj] = parse("connect()", params, args, kwargs);
    return spawn(connect_op(arg(id_obj, "id", to_text)), StartOn::Worker);
  });
}

PyObject* disconnect(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"id"}}};
    auto [id_obj] = parse("disconnect()", params, args, kwargs);
    return spawn(disconnect_op(arg(id_obj, "id", to_text)), StartOn::Worker);
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"init_adapter", as_cfunction(&init_adapter), METH_NOARGS, "init_adapter()\n--\n\n"},
    {"start_scan", as_cfunction(&start_scan), kArgs, "start_scan(with_uuids=None)\n--\n\n"},
    {"stop_scan", as_cfunction(&stop_scan), METH_NOARGS, "stop_scan()\n--\n\n"},
    {"connect", as_cfunction(&connect), kArgs, "connect(id)\n--\n\n"},
    {"disconnect", as_cfunction(&disconnect), kArgs, "disconnect(id)\n--\n\n"},
};

}  // namespace

void register_ble_module(PyObject* module) {
  add_enum_classes(module, "ble");
  for (PyMethodDef& def : functions) add_function(module, &def);
  add_ble_callback_setters(module);
}

}  // namespace vexa::py
