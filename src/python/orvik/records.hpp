// The hand's information and settings records as Python classes of the `orvik` module.
#pragma once

#include <string>
#include <utility>

#include "orvik/records.hpp"
#include "python/values.hpp"

namespace vexa::py {

// A record's constructor: the record built from its fields, given in declaration order.
template <class T>
constexpr auto from_fields = [](auto... fields) { return T{std::move(fields)...}; };

// A record's text form, as `description` and `desc()` give it.
template <class T>
std::string description_of(const T& record) {
  return orvik::description(record);
}

// The class of each record, made on first request and kept for the life of the process.
template <>
inline constexpr bool has_class<orvik::DeviceInfo> = true;
template <>
inline constexpr bool has_class<orvik::SerialPortCfg> = true;
template <>
inline constexpr bool has_class<orvik::LedInfo> = true;
template <>
inline constexpr bool has_class<orvik::ButtonPressEvent> = true;
template <>
inline constexpr bool has_class<orvik::TurboConfig> = true;
template <>
inline constexpr bool has_class<orvik::MotorStatusData> = true;
template <>
inline constexpr bool has_class<orvik::TouchSensorStatus> = true;
template <>
inline constexpr bool has_class<orvik::TouchRawData> = true;
template <>
inline constexpr bool has_class<orvik::ActionSequenceItem> = true;
template <>
inline constexpr bool has_class<orvik::ActionSequence> = true;

template <>
Class<orvik::DeviceInfo>& class_of<orvik::DeviceInfo>();
template <>
Class<orvik::SerialPortCfg>& class_of<orvik::SerialPortCfg>();
template <>
Class<orvik::LedInfo>& class_of<orvik::LedInfo>();
template <>
Class<orvik::ButtonPressEvent>& class_of<orvik::ButtonPressEvent>();
template <>
Class<orvik::TurboConfig>& class_of<orvik::TurboConfig>();
template <>
Class<orvik::MotorStatusData>& class_of<orvik::MotorStatusData>();
template <>
Class<orvik::TouchSensorStatus>& class_of<orvik::TouchSensorStatus>();
template <>
Class<orvik::TouchRawData>& class_of<orvik::TouchRawData>();
template <>
Class<orvik::ActionSequenceItem>& class_of<orvik::ActionSequenceItem>();
template <>
Class<orvik::ActionSequence>& class_of<orvik::ActionSequence>();

}  // namespace vexa::py
