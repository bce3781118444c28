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

// A new Python object holding `value`; throws ErrorSet.
template <class T>
PyObject* make_record(T value) {
  return record_class<T>().make(std::move(value));
}

}  // namespace vexa::py
