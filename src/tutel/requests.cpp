/*
 * Builds request messages from the caller's id and settings without sending or checking them; the
 * three configuration requests start from sensor_command with ReqNone and attach one sub-message
 * each.
 */
#include "tutel/requests.hpp"

namespace vexa::tutel {

namespace tp = tutel_proto;

tp::AppDongle dongle_query(std::uint32_t msg_id, DongleMsgType type) {
  tp::AppDongle m;
  m.msg_id = msg_id;
  m.msg_type = type;
  return m;
}

tp::AppSensor sensor_command(std::uint32_t msg_id, tp::MsgCmd cmd) {
  tp::AppSensor m;
  m.msg_id = msg_id;
  m.msg_cmd = cmd;
  return m;
}

// The enum classes' numbers are the kit's codes, so they travel unchanged.
tp::AppSensor flex_config_request(std::uint32_t msg_id, SamplingRate fs) {
  tp::AppSensor m = sensor_command(msg_id, tp::MsgCmd::ReqNone);
  // emplace() makes the sub-message present before the rate is written, so a rate numbered 0 still
  // yields a configuration.
  m.flex_config.emplace().sample_rate = static_cast<tp::SamplingRate>(fs);
  return m;
}

// `channel_bits` is copied whole, with no mask or range check: which bits are set is up to the
// caller.
tp::AppSensor afe_config_request(std::uint32_t msg_id, AfeSampleRate fs, std::uint32_t channel_bits) {
  tp::AppSensor m = sensor_command(msg_id, tp::MsgCmd::ReqNone);
  auto& afe = m.afe_config.emplace();
  afe.sample_rate = static_cast<tp::AfeSr>(fs);
  afe.channel_bits = channel_bits;
  return m;
}

tp::AppSensor imu_config_request(std::uint32_t msg_id, TutelImuSampleRate fs) {
  tp::AppSensor m = sensor_command(msg_id, tp::MsgCmd::ReqNone);
  auto& imu = m.imu_config.emplace();
  imu.imu_mode = tp::ImuMode::AccGyro;
  imu.imu_sr = static_cast<tp::ImuSr>(fs);
  imu.port = tp::SensorPort::PortNone;
  imu.data_type = tp::DataType::TypeUnspecified;
  return m;
}

}  // namespace vexa::tutel
