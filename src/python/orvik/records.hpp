// The hand's information and settings records as Python classes of the `orvik` module.
#pragma once

#include "orvik/records.hpp"
#include "python/classes.hpp"

namespace vexa::py {

// The class of each record (DeviceInfo, SerialPortCfg, LedInfo, ButtonPressEvent, TurboConfig),
// made on first request and kept for the life of the process.
template <class T>
Class<T>& record_class();
template <>
Class<orvik::DeviceInfo>& record_class<orvik::DeviceInfo>();
template <>
Class<orvik::SerialPortCfg>& record_class<orvik::SerialPortCfg>();
template <>
Class<orvik::LedInfo>& record_class<orvik::LedInfo>();
template <>
Class<orvik::ButtonPressEvent>& record_class<orvik::ButtonPressEvent>();
template <>
Class<orvik::TurboConfig>& record_class<orvik::TurboConfig>();
template <>
Class<orvik::MotorStatusData>& record_class<orvik::MotorStatusData>();
template <>
Class<orvik::TouchSensorStatus>& record_class<orvik::TouchSensorStatus>();
template <>
Class<orvik::TouchRawData>& record_class<orvik::TouchRawData>();
template <>
Class<orvik::ActionSequenceItem>& record_class<orvik::ActionSequenceItem>();
template <>
Class<orvik::ActionSequence>& record_class<orvik::ActionSequence>();

// Records are the values that have a class here.
template <class T>
inline constexpr bool is_record = false;
template <>
inline constexpr bool is_record<orvik::DeviceInfo> = true;
template <>
inline constexpr bool is_record<orvik::SerialPortCfg> = true;
template <>
inline constexpr bool is_record<orvik::LedInfo> = true;
template <>
inline constexpr bool is_record<orvik::ButtonPressEvent> = true;
template <>
inline constexpr bool is_record<orvik::TurboConfig> = true;
template <>
inline constexpr bool is_record<orvik::MotorStatusData> = true;
template <>
inline constexpr bool is_record<orvik::TouchSensorStatus> = true;
template <>
inline constexpr bool is_record<orvik::TouchRawData> = true;
template <>
inline constexpr bool is_record<orvik::ActionSequenceItem> = true;
template <>
inline constexpr bool is_record<orvik::ActionSequence> = true;

// A new Python object holding `value`; throws ErrorSet.
template <class T>
PyObject* make_record(T value) {
  return record_class<T>().make(std::move(value));
}

}  // namespace vexa::py
