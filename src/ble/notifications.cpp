// A connection's notification task: data and battery characteristic values become callbacks.
#include "ble/callback_slots.hpp"
#include "ble/identifiers.hpp"
#include "ble/link_order.hpp"
#include "ble/operations.hpp"
#include "ble/task_control.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

// Opens the peripheral's notification stream and turns data and battery values into queued reports
// until the stream ends. The stream is opened before the properties are read, and the control gets
// it only once both have succeeded. A failure of either is logged and ends the task with the
// control detached. Values of other characteristics are only traced.
asio::awaitable<void> listen_ble_notifications(std::shared_ptr<Peripheral> peripheral,
                                               std::shared_ptr<NotificationControl> control,
                                               std::shared_ptr<const utils::CallOffMark> origin) {
  auto stream = co_await peripheral->notifications();
  if (!stream) {
    control->attach(nullptr);
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to process notifications data: " + stream.error().message);
    co_return;
  }
  const MacAddress address = peripheral->id().address;
  auto properties = co_await peripheral->properties();
  if (!properties) {
    control->attach(nullptr);
    VEXA_LOG(log::Level::Error, log_target::kBleLib,
             "Failed to process notifications data: " + properties.error().message);
    co_return;
  }
  const std::string name = *properties && (*properties)->local_name ? *(*properties)->local_name : "N/A";
  control->attach(stream->get());
  while (auto notification = co_await (*stream)->next()) {
    VEXA_LOG(log::Level::Trace, log_target::kBleLib,
             "Received uuid: " + to_string(notification->uuid) + ", value: " + debug_bytes(notification->value));
    if (is_one_of(notification->uuid, kDataCharacteristics)) {
      VEXA_LOG(log::Level::Trace, log_target::kBleLib, name + ", Received data: " + debug_bytes(notification->value));
      // The move gives the bytes away, so both trace records have to be built before this call.
      report_received_data(address, std::move(notification->value), origin);
    } else if (notification->uuid == kBatteryLevel && !notification->value.empty()) {
      // The first byte is the level as it stands: {87, 0} reports 87.
      const std::uint8_t level = notification->value[0];
      VEXA_LOG(log::Level::Debug, log_target::kBleLib, name + ", battery level: " + std::to_string(level));
      report_battery_level(address, level, origin);
    }
  }
  // The control holds a plain pointer to a stream this coroutine owns, so it is cleared before the
  // stream goes.
  control->attach(nullptr);
}

}  // namespace vexa::ble
