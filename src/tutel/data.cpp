#include "tutel/data.hpp"

namespace vexa::tutel {

// Never destroyed: dispatch tasks may append while static destructors run at exit.
FlexBuffer& flex_buffer() {
  static auto* buffer = new FlexBuffer(callback::flex_buffer_limit());
  return *buffer;
}

AfeBuffer& afe_buffer() {
  static auto* buffer = new AfeBuffer(callback::afe_buffer_limit());
  return *buffer;
}

ImuBuffer& imu_buffer() {
  static auto* buffer = new ImuBuffer(callback::imu_buffer_limit());
  return *buffer;
}

MagBuffer& mag_buffer() {
  static auto* buffer = new MagBuffer(callback::mag_buffer_limit());
  return *buffer;
}

int append_sensor_data(tutel_proto::SensorApp& message) {
  int found = 0;
  if (message.afe_data) {
    afe_buffer().append(std::move(*message.afe_data));
    ++found;
  }
  if (message.imu_data) {
    imu_buffer().append(std::move(*message.imu_data));
    ++found;
  }
  if (message.mag_data) {
    mag_buffer().append(std::move(*message.mag_data));
    ++found;
  }
  if (message.flex_data) {
    flex_buffer().append(std::move(*message.flex_data));
    ++found;
  }
  return found;
}

}  // namespace vexa::tutel
