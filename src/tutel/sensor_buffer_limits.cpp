#include "tutel/sensor_buffer_limits.hpp"

namespace vexa::tutel {

// Never destroyed: a dispatch task may still append while static destructors run.
BufferLimit& flex_buffer_limit() {
  static auto* limit = new BufferLimit();
  return *limit;
}

BufferLimit& afe_buffer_limit() {
  static auto* limit = new BufferLimit();
  return *limit;
}

BufferLimit& imu_buffer_limit() {
  static auto* limit = new BufferLimit();
  return *limit;
}

BufferLimit& mag_buffer_limit() {
  static auto* limit = new BufferLimit();
  return *limit;
}

}  // namespace vexa::tutel
