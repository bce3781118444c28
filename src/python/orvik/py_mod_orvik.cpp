// The `orvik` child module: enum classes, the hand client and its records, then the functions.
#include <asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvik/api.hpp"
#include "orvik/enums.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/ports.hpp"
#include "python/module.hpp"
#include "python/module_content.hpp"
#include "python/orvik/modbus_client.hpp"
#include "python/orvik/records.hpp"
#include "python/rows.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/logging_desktop.hpp"
#include "utils/resource_lines.hpp"

namespace vexa::py {

namespace {

void init_config(orvik::OrvikFirmwareType fw_type) {
  utils::init_logging();
  orvik::set_fw_type(fw_type);
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi,
           "OrvikSDK initialized, fw_type: " + std::string(enum_name(orvik::get_fw_type())));
}

// Opening and configuring the port are blocking system calls: a worker makes them, not the loop.
// The client is made from what the open kept only as the future is settled: a give-up before that
// has taken it (and closes its port), and the future then settles to nothing.
PyObject* modbus_open(std::string port_name, orvik::Baudrate baudrate, std::uint8_t slave_id) {
  auto open = orvik::modbus_open_give_up(std::move(port_name), orvik::bit_rate(baudrate), slave_id);
  auto to_client = [](std::shared_ptr<orvik::OpenedClient> opened) -> PyObject* {
    std::optional<modbus::SharedModbusCtx> ctx = opened->take();
    if (!ctx) {
      PyErr_SetString(PyExc_RuntimeError, "Failed to open Modbus context: given up");
      return nullptr;
    }
    return to_python(std::move(*ctx));
  };
  return spawn(std::move(open.operation), to_client, StartOn::Worker, std::move(open.call_off));
}

// The client stays borrowed only while the call takes its place in the client's line.
modbus::SharedModbusCtx reserved_client(PyObject* obj) {
  auto held = class_of<modbus::SharedModbusCtx>().borrow_shared(obj);
  rows::require_made_here<Class<modbus::SharedModbusCtx>>(obj, "PyModbusClient");
  return held->reserved();
}

// A close is never cut short, given up or not: the call's place in the port's line is taken here, so
// that an open of the port made after it, by whichever object, finds the port free. Closing a
// serial port may wait in the kernel for its output to drain: not on the loop.
asio::awaitable<Result<void>> close_in_turn(modbus::SharedModbusCtx client, utils::ResourceTurn turn) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto port_turn = co_await turn.acquire();
  co_return co_await orvik::modbus_close_async(std::move(client));
}

OnWorker<void> modbus_close(modbus::SharedModbusCtx client) {
  utils::ResourceTurn turn = utils::ResourceTurn::take(client.fixed(&modbus::ModbusCtx::port_name));
  return on_worker(close_in_turn(std::move(client), std::move(turn)));
}

// Enumerates on the calling thread: the listing is quick and keeps no state.
PyObject* list_available_ports() {
  const std::string json = orvik::available_ports_json();
  return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

PyMethodDef functions[] = {
    function<"init_config", &init_config, Enum<"fw_type", orvik::OrvikFirmwareType>>(),
    function<"modbus_open", &modbus_open, PathText<"port_name">, Enum<"baudrate", orvik::Baudrate>,
             Int<"slave_id", std::uint8_t>>(),
    function<"modbus_close", &modbus_close, Arg<"client", &reserved_client>>(),
    function<"list_available_ports", &list_available_ports>(),
};

}  // namespace

void register_orvik_module(PyObject* module) {
  add_enum_classes(module, "orvik");
  add_class(module, class_of<modbus::SharedModbusCtx>());
  add_class(module, class_of<orvik::SerialPortCfg>());
  add_class(module, class_of<orvik::DeviceInfo>());
  add_class(module, class_of<orvik::MotorStatusData>());
  add_class(module, class_of<orvik::TouchSensorStatus>());
  add_class(module, class_of<orvik::TouchRawData>());
  add_class(module, class_of<orvik::LedInfo>());
  add_class(module, class_of<orvik::ButtonPressEvent>());
  add_class(module, class_of<orvik::ActionSequenceItem>());
  add_class(module, class_of<orvik::ActionSequence>());
  add_class(module, class_of<orvik::TurboConfig>());
  for (PyMethodDef& def : functions) add_function(module, &def);
}

}  // namespace vexa::py
