// Every log target of the SDK in one place. A target names a record's source; the logging bridge
// makes it the Python logger's name ("vexa_device_sdk::orvik::api" -> vexa_device_sdk.orvik.api).
// Some name the Python module or class a user calls rather than the file that logs, because users
// filter on those names.
#pragma once

#include <string_view>

namespace vexa::log_target {

// The hand.
inline constexpr std::string_view kOrvikApi = "vexa_device_sdk::orvik::api";
inline constexpr std::string_view kDeviceOta = "vexa_device_sdk::orvik::device_ota";
inline constexpr std::string_view kModbusCtx = "vexa_device_sdk::modbus::modbus_ctx";
// Failure records of the hand client's operations, and of the `orvik` module functions.
inline constexpr std::string_view kHandClient = "vexa_device_sdk::python::orvik::modbus_client";
inline constexpr std::string_view kOrvikModule = "vexa_device_sdk::python::orvik::py_mod_orvik";

// Serial ports, the serial stream, TCP.
inline constexpr std::string_view kSerialPort = "vexa_device_sdk::serial::serialport";
inline constexpr std::string_view kSerialStream = "vexa_device_sdk::python::py_serial";
inline constexpr std::string_view kTcpClient = "vexa_device_sdk::utils::tcp_client";
inline constexpr std::string_view kTcpStream = "vexa_device_sdk::python::py_tcp_client";

// Frames and messages.
inline constexpr std::string_view kMsgParser = "vexa_device_sdk::proto::msg_parser";
inline constexpr std::string_view kMsgBuilder = "vexa_device_sdk::proto::msg_builder";
inline constexpr std::string_view kOrvikMsgBuilder = "vexa_device_sdk::proto::orvik::msg_builder::orvik_msg_builder";
inline constexpr std::string_view kTutelMsgBuilder = "vexa_device_sdk::proto::tutel::msg_builder::tutel_msg_builder";
// A message that carries a value that is no variant of its enum.
inline constexpr std::string_view kEnums = "vexa_device_sdk::proto::enums";

// The kit.
inline constexpr std::string_view kTutelData = "vexa_device_sdk::tutel::data";
inline constexpr std::string_view kAfeHandler = "vexa_device_sdk::data_handler::afe_handler";
inline constexpr std::string_view kTutelModule = "vexa_device_sdk::python::tutel::py_mod_tutel";

// Bluetooth LE.
inline constexpr std::string_view kBleCore = "vexa_device_sdk::ble::core";
inline constexpr std::string_view kBleLib = "vexa_device_sdk::ble::lib";
// What the system-bus connection holds for BlueZ objects.
inline constexpr std::string_view kBleBus = "vexa_device_sdk::ble::bluez::bus";
inline constexpr std::string_view kBleModule = "vexa_device_sdk::python::ble::py_mod_ble";

// The module root, callbacks, runtimes and logging.
inline constexpr std::string_view kRootModule = "vexa_device_sdk::python::py_mod";
inline constexpr std::string_view kCallback = "vexa_device_sdk::python::callback";
inline constexpr std::string_view kRuntime = "vexa_device_sdk::utils::runtime";
inline constexpr std::string_view kLoggingDesktop = "vexa_device_sdk::utils::logging_desktop";
// Records the logging bridge had to drop, counted.
inline constexpr std::string_view kLoggingBridge = "vexa_device_sdk::python::logging_bridge";

}  // namespace vexa::log_target
