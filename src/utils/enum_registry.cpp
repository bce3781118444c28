/*
 * Keeps one constant list that pairs enum tables with the names of their modules, and answers both
 * queries from it: the whole list as a span, or one entry by class name. Nothing changes at run
 * time, so neither query needs a lock.
 */
#include "utils/enum_registry.hpp"

#include "ble/enums.hpp"
#include "data_handler/enums.hpp"
#include "orvik/enums.hpp"
#include "orvik/registers.hpp"
#include "proto/enums.hpp"
#include "proto/tutel/enums.hpp"
#include "utils/log_level.hpp"

namespace vexa::utils {

namespace {

// Callers see the rows in this order, so a new one belongs inside its module's group. A row holds
// only a pointer, so its table needs static storage.
constexpr EnumClassEntry kEnumClasses[] = {
    {kRootModule, &kLogLevelTable},
    {kRootModule, &proto::kMsgTypeTable},
    {kRootModule, &data_handler::kNoiseTypesTable},
    {kRootModule, &data_handler::kDownsamplingOperationsTable},
    {kBleModule, &ble::kCentralAdapterStateTable},
    {kBleModule, &ble::kConnectionStateTable},
    {kTutelModule, &tutel::kSamplingRateTable},
    {kTutelModule, &tutel::kAfeSampleRateTable},
    {kTutelModule, &tutel::kTutelImuSampleRateTable},
    {kTutelModule, &tutel::kMagSampleRateTable},
    {kTutelModule, &tutel::kCtrlBoxPortTable},
    {kOrvikModule, &orvik::kOrvikFirmwareTypeTable},
    {kOrvikModule, &orvik::kBaudrateTable},
    {kOrvikModule, &orvik::kBaudrateCANTable},
    {kOrvikModule, &orvik::kOrvikErrorTable},
    {kOrvikModule, &orvik::kSkuTypeTable},
    {kOrvikModule, &orvik::kFingerIdTable},
    {kOrvikModule, &orvik::kFingerUnitModeTable},
    {kOrvikModule, &orvik::kMotorStateTable},
    {kOrvikModule, &orvik::kLedModeTable},
    {kOrvikModule, &orvik::kLedColorTable},
    {kOrvikModule, &orvik::kForceLevelTable},
    {kOrvikModule, &orvik::kPressStateTable},
    {kOrvikModule, &orvik::kActionSequenceIdTable},
    {kOrvikModule, &orvik::kActionCmdTable},
    {kOrvikModule, &orvik::kActionStatusTable},
    {kOrvikModule, &orvik::kDfuStateTable},
    {kOrvikModule, &orvik::kRegisterAddressV1Table},
    {kOrvikModule, &orvik::kRegisterAddressV2Table},
};

}  // namespace

std::span<const EnumClassEntry> all_enum_classes() { return kEnumClasses; }

const EnumClassEntry* find_enum_class(std::string_view class_name) {
  // Taken by reference: the address returned must point into the static array, not at a loop copy.
  for (const auto& entry : kEnumClasses) {
    // The module is not compared, so if two modules shared a class name, the earlier row would
    // win.
    if (entry.table->class_name == class_name) return &entry;
  }
  return nullptr;
}

}  // namespace vexa::utils
