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

constexpr EnumClassEntry kEnumClasses[] = {
    {kRootModule, &kLogLevelTable, false},
    {kRootModule, &proto::kMsgTypeTable, false},
    {kRootModule, &data_handler::kNoiseTypesTable, false},
    {kRootModule, &data_handler::kDownsamplingOperationsTable, false},
    {kBleModule, &ble::kCentralAdapterStateTable, true},
    {kBleModule, &ble::kConnectionStateTable, true},
    {kTutelModule, &tutel::kSamplingRateTable, false},
    {kTutelModule, &tutel::kAfeSampleRateTable, false},
    {kTutelModule, &tutel::kTutelImuSampleRateTable, false},
    {kTutelModule, &tutel::kMagSampleRateTable, false},
    {kTutelModule, &tutel::kCtrlBoxPortTable, false},
    {kOrvikModule, &orvik::kOrvikFirmwareTypeTable, false},
    {kOrvikModule, &orvik::kBaudrateTable, false},
    {kOrvikModule, &orvik::kBaudrateCANTable, false},
    {kOrvikModule, &orvik::kOrvikErrorTable, false},
    {kOrvikModule, &orvik::kSkuTypeTable, false},
    {kOrvikModule, &orvik::kFingerIdTable, false},
    {kOrvikModule, &orvik::kFingerUnitModeTable, false},
    {kOrvikModule, &orvik::kMotorStateTable, false},
    {kOrvikModule, &orvik::kLedModeTable, false},
    {kOrvikModule, &orvik::kLedColorTable, false},
    {kOrvikModule, &orvik::kForceLevelTable, false},
    {kOrvikModule, &orvik::kPressStateTable, false},
    {kOrvikModule, &orvik::kActionSequenceIdTable, false},
    {kOrvikModule, &orvik::kActionCmdTable, false},
    {kOrvikModule, &orvik::kActionStatusTable, false},
    {kOrvikModule, &orvik::kDfuStateTable, false},
    {kOrvikModule, &orvik::kRegisterAddressV1Table, false},
    {kOrvikModule, &orvik::kRegisterAddressV2Table, false},
};

}  // namespace

std::span<const EnumClassEntry> all_enum_classes() { return kEnumClasses; }

const EnumClassEntry* find_enum_class(std::string_view class_name) {
  for (const auto& entry : kEnumClasses) {
    if (entry.table->class_name == class_name) return &entry;
  }
  return nullptr;
}

}  // namespace vexa::utils
