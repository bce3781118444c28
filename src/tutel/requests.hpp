// The requests a kit device sends: the message of each, with every field it does not name left
// at its default. The message id is the caller's, taken from the process-wide counter.
#pragma once

#include <cstdint>

#include "generated/tutel_proto.hpp"
#include "proto/tutel/enums.hpp"

namespace vexa::tutel {

using DongleMsgType = tutel_proto::DongleMsgTypeScope_DongleMsgType;

// To the dongle: `msg_type` alone.
tutel_proto::AppDongle dongle_query(std::uint32_t msg_id, DongleMsgType type);
// To the sensor: `msg_cmd` alone.
tutel_proto::AppSensor sensor_command(std::uint32_t msg_id, tutel_proto::MsgCmd cmd);

// Sensor settings: no command, one configuration present (even when all its fields are 0).
tutel_proto::AppSensor flex_config_request(std::uint32_t msg_id, SamplingRate fs);
tutel_proto::AppSensor afe_config_request(std::uint32_t msg_id, AfeSampleRate fs, std::uint32_t channel_bits);
// The IMU always measures acceleration and rotation, on no particular port, in the data type the
// sensor chooses.
tutel_proto::AppSensor imu_config_request(std::uint32_t msg_id, TutelImuSampleRate fs);

}  // namespace vexa::tutel
