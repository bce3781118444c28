// The `ble` child module: enum classes, then the adapter, scan and connection functions, then the
// seven callback setters.
#include <optional>
#include <string>
#include <vector>

#include "ble/operations.hpp"
#include "python/ble/callbacks.hpp"
#include "python/module.hpp"
#include "python/module_content.hpp"
#include "python/rows.hpp"

namespace vexa::py {

namespace {

// Raised at the call, before any awaitable exists: an await would wait on the parent's bus
// connection, which nothing in this process serves.
void refuse_in_a_child_of_a_ble_user() {
  if (ble::central_used_before_fork())
    raise_runtime_error(
        "BLE was used before this process was forked: its D-Bus connection and tasks belong to the parent "
        "process. Use BLE in the parent, or in a process started with the spawn method");
}

// The operations without a value of their own resolve to ().
asio::awaitable<Result<void>> resolved(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return Result<void>{};
}

// Every operation is handed out with its give-up, and takes its place among the calls on what it
// uses as it is made, so that it may start on a worker.
OnWorker<void> handed_out(utils::WithCallOff<void> call) {
  return on_worker(resolved(std::move(call.operation)), std::move(call.call_off));
}
OnWorker<void> handed_out(utils::WithCallOff<Result<void>> call) {
  return on_worker(std::move(call.operation), std::move(call.call_off));
}

OnWorker<void> init_adapter() {
  refuse_in_a_child_of_a_ble_user();
  return handed_out(ble::init_adapter());
}

std::vector<std::string> uuid_texts(PyObject* obj) { return to_list(obj, to_text); }

OnWorker<void> start_scan(std::optional<std::vector<std::string>> with_uuids) {
  refuse_in_a_child_of_a_ble_user();
  return handed_out(ble::start_scan(with_uuids ? std::move(*with_uuids) : std::vector<std::string>{}));
}

OnWorker<void> stop_scan() {
  refuse_in_a_child_of_a_ble_user();
  return handed_out(ble::stop_scan());
}

// Connect and disconnect raise their events from workers, never inside the Python call.
OnWorker<void> connect(std::string id) {
  refuse_in_a_child_of_a_ble_user();
  return handed_out(ble::connect_ble(std::move(id)));
}
OnWorker<void> disconnect(std::string id) {
  refuse_in_a_child_of_a_ble_user();
  return handed_out(ble::disconnect_ble(std::move(id)));
}

PyMethodDef functions[] = {
    function<"init_adapter", &init_adapter>(),
    function<"start_scan", &start_scan, Optional<Arg<"with_uuids", &uuid_texts>>>(),
    function<"stop_scan", &stop_scan>(),
    function<"connect", &connect, Text<"id">>(),
    function<"disconnect", &disconnect, Text<"id">>(),
};

}  // namespace

void register_ble_module(PyObject* module) {
  add_enum_classes(module, "ble");
  for (PyMethodDef& def : functions) add_function(module, &def);
  add_ble_callback_setters(module);
}

}  // namespace vexa::py
