#include "tutel/data.hpp"

#include <type_traits>
#include <utility>

#include "utils/prefetch.hpp"

namespace vexa::tutel {

// Never destroyed: dispatch tasks may append while static destructors run at exit.
FlexBuffer& flex_buffer() {
  static auto* buffer = new FlexBuffer(flex_buffer_limit());
  return *buffer;
}

AfeBuffer& afe_buffer() {
  static auto* buffer = new AfeBuffer(afe_buffer_limit());
  return *buffer;
}

ImuBuffer& imu_buffer() {
  static auto* buffer = new ImuBuffer(imu_buffer_limit());
  return *buffer;
}

MagBuffer& mag_buffer() {
  static auto* buffer = new MagBuffer(mag_buffer_limit());
  return *buffer;
}

int append_sensor_data(const std::shared_ptr<const tutel_proto::SensorApp>& message) {
  int found = 0;
  auto take = [&](const auto& part, auto& buffer) {
    if (!part) return;
    using Record = std::remove_cvref_t<decltype(*part)>;
    buffer.append(RecordRef<Record>(message, &*part));  // shares ownership of `message`
    ++found;
  };
  take(message->afe_data, afe_buffer());
  take(message->imu_data, imu_buffer());
  take(message->mag_data, mag_buffer());
  take(message->flex_data, flex_buffer());
  return found;
}

void prefetch_sensor_data(const tutel_proto::SensorApp& message) {
  // An optional's flag is at its end, which for a large record is a line of its own.
  auto flag = [](const auto& part) { utils::prefetch_read(reinterpret_cast<const char*>(&part + 1) - 1); };
  flag(message.afe_data);
  flag(message.imu_data);
  flag(message.mag_data);
  flag(message.flex_data);
}

int append_sensor_data(tutel_proto::SensorApp message) {
  return append_sensor_data(std::make_shared<const tutel_proto::SensorApp>(std::move(message)));
}

}  // namespace vexa::tutel
