#include "tutel/data.hpp"

#include <type_traits>
#include <utility>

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

namespace {

// Moves from a message of the caller's own, copies from a shared one.
template <class Message>
int append_each(Message& message) {
  int found = 0;
  auto take = [&](auto& part, auto& buffer) {
    if (!part) return;
    if constexpr (std::is_const_v<Message>) {
      buffer.append(*part);
    } else {
      buffer.append(std::move(*part));
    }
    ++found;
  };
  take(message.afe_data, afe_buffer());
  take(message.imu_data, imu_buffer());
  take(message.mag_data, mag_buffer());
  take(message.flex_data, flex_buffer());
  return found;
}

}  // namespace

int append_sensor_data(tutel_proto::SensorApp& message) { return append_each(message); }

int append_sensor_data(const tutel_proto::SensorApp& message) { return append_each(message); }

}  // namespace vexa::tutel
