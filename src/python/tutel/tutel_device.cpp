#include "python/tutel/tutel_device.hpp"

#include <string>
#include <utility>

#include "proto/byte_list.hpp"
#include "proto/tutel/msg_builder.hpp"
#include "proto/tutel/msg_id_counter.hpp"
#include "python/py_serial.hpp"
#include "python/rows.hpp"
#include "tutel/requests.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

using proto::tutel::TutelRequest;
using serial::SerialStreamHandle;
namespace tp = tutel_proto;

// Each method borrows `self` only to copy the handle, as PySerialStream's do: the request's Info
// record is written on this thread and may reach Python code that uses the device too.
SerialStreamHandle copy_device_handle(const SerialStreamHandle& handle) { return handle; }

using Device = Rows<"PyTutelDevice", &tutel_device_class, &copy_device_handle>;

// Every request below runs here, on the calling thread, once its arguments have converted (so an
// argument error takes no id): the next id, the message, its frame, and the write's place among
// the device's writes, so requests reach the wire in the order they were made. Framing fails only
// for a payload the length field cannot hold, which no request here comes near.
std::uint32_t next_msg_id() { return proto::tutel::tutel_msg_id_counter().next(); }

asio::awaitable<Result<void>> send(SerialStreamHandle handle, Result<TutelRequest> request) {
  if (!request) breakdown(request.error().message);
  return write_data(std::move(handle), std::move(request->frame));
}

template <tutel::DongleMsgType Type>
asio::awaitable<Result<void>> dongle_request(SerialStreamHandle handle) {
  return send(std::move(handle), proto::tutel::encode_app_to_dongle(tutel::dongle_query(next_msg_id(), Type)));
}

template <tp::MsgCmd Cmd>
asio::awaitable<Result<void>> sensor_request(SerialStreamHandle handle) {
  return send(std::move(handle), proto::tutel::encode_app_to_sensor(tutel::sensor_command(next_msg_id(), Cmd)));
}

asio::awaitable<Result<void>> get_port_stat(SerialStreamHandle handle) {
  VEXA_LOG(log::Level::Info, log_target::kTutelModule, "get_port_stat");
  auto request = proto::tutel::encode_app_to_sensor(tutel::sensor_command(next_msg_id(), tp::MsgCmd::GetPortStat));
  if (request)
    VEXA_LOG(log::Level::Info, log_target::kTutelModule, "get_port_stat: " + proto::decimal_list(request->frame));
  return send(std::move(handle), std::move(request));
}

asio::awaitable<Result<void>> set_flex_config(SerialStreamHandle handle, tutel::SamplingRate fs) {
  return send(std::move(handle), proto::tutel::encode_app_to_sensor(tutel::flex_config_request(next_msg_id(), fs)));
}

asio::awaitable<Result<void>> set_afe_config(SerialStreamHandle handle, tutel::AfeSampleRate fs,
                                             std::uint32_t channel_bits) {
  return send(std::move(handle),
              proto::tutel::encode_app_to_sensor(tutel::afe_config_request(next_msg_id(), fs, channel_bits)));
}

asio::awaitable<Result<void>> set_imu_config(SerialStreamHandle handle, tutel::TutelImuSampleRate fs) {
  return send(std::move(handle), proto::tutel::encode_app_to_sensor(tutel::imu_config_request(next_msg_id(), fs)));
}

ClassSpec device_spec() {
  using Dongle = tutel::DongleMsgType;
  using Cmd = tp::MsgCmd;
  ClassSpec spec = Device::spec();
  // Opens nothing: the port is opened by start_data_stream, and requests before it write nothing.
  spec.constructor =
      Device::constructor<&SerialStreamHandle::make, PathText<"port_name">, Int<"baudrate", std::uint32_t>>();
  spec.methods = {
      Device::method<"start_data_stream", &serial_data_stream, Arg<"py_parser", &parser_copy>>(),
      Device::method<"get_dongle_info", &dongle_request<Dongle::ConfigGet>>(),
      Device::method<"get_dongle_pair_stat", &dongle_request<Dongle::PairStat>>(),
      Device::method<"get_dongle_pair_cfg", &dongle_request<Dongle::PairGet>>(),
      Device::method<"get_device_info", &sensor_request<Cmd::GetDeviceInfo>>(),
      Device::method<"get_port_stat", &get_port_stat>(),
      Device::method<"get_sensor_cfg", &sensor_request<Cmd::GetSensorConfig>>(),
      Device::method<"start_sensor_data_stream", &sensor_request<Cmd::StartDataStream>>(),
      Device::method<"stop_sensor_data_stream", &sensor_request<Cmd::StopDataStream>>(),
      Device::method<"set_flex_config", &set_flex_config, Enum<"fs", tutel::SamplingRate>>(),
      Device::method<"set_afe_config", &set_afe_config, Enum<"fs", tutel::AfeSampleRate>,
                     Int<"channel_bits", std::uint32_t>>(),
      Device::method<"set_imu_config", &set_imu_config, Enum<"fs", tutel::TutelImuSampleRate>>(),
  };
  return spec;
}

}  // namespace

Class<SerialStreamHandle>& tutel_device_class() {
  static auto* cls = new Class<SerialStreamHandle>(&device_spec);
  return *cls;
}

}  // namespace vexa::py
