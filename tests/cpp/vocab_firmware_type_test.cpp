// The process-wide firmware type: its first-use default, the predicates and the assertions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "orvik/firmware_type.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {
namespace {

// Other tests in this binary may depend on the setting; leave it as found.
class FirmwareTypeSetting : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = get_fw_type(); }
  void TearDown() override { set_fw_type(saved_); }

 private:
  OrvikFirmwareType saved_{};
};

std::string assertion_outcome(void (*check)()) {
  try {
    check();
  } catch (const Breakdown& e) {
    return e.what();
  }
  return "passed";
}

// Only a fresh process shows the first-use value; the threadsafe style re-executes the binary
// for the child instead of forking this one, whose setting earlier tests may have changed.
TEST_F(FirmwareTypeSetting, FreshProcessStartsAsV1Touch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool as_v1_touch = get_fw_type() == OrvikFirmwareType::V1Touch && is_modbus() && is_modbus_v1() &&
                                 !is_modbus_v2() && is_touch_firmware();
        std::exit(as_v1_touch ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A check before any set creates the setting as well as a get does.
  EXPECT_EXIT(
      {
        const bool touch = is_touch_firmware();
        std::exit(touch && get_fw_type() == OrvikFirmwareType::V1Touch ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FirmwareTypeSetting, PredicatesAndAssertionsForEveryFirmwareType) {
  struct Case {
    OrvikFirmwareType fw;
    bool modbus, v1, v2, touch;
  };
  const Case cases[] = {
      {OrvikFirmwareType::RS485Protobuf, false, false, false, false},
      {OrvikFirmwareType::V1Standard, true, true, false, false},
      {OrvikFirmwareType::V1Touch, true, true, false, true},
      {OrvikFirmwareType::V2Standard, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(enum_name(c.fw)));
    set_fw_type(c.fw);
    EXPECT_EQ(get_fw_type(), c.fw);

    EXPECT_EQ(is_modbus(), c.modbus);
    EXPECT_EQ(is_modbus_v1(), c.v1);
    EXPECT_EQ(is_modbus_v2(), c.v2);
    EXPECT_EQ(is_touch_firmware(), c.touch);
    EXPECT_EQ(is_modbus(c.fw), c.modbus);
    EXPECT_EQ(is_modbus_v1(c.fw), c.v1);
    EXPECT_EQ(is_modbus_v2(c.fw), c.v2);
    EXPECT_EQ(is_touch_firmware(c.fw), c.touch);

    EXPECT_EQ(assertion_outcome(assert_modbus_firmware), c.modbus ? "passed" : "assertion failed: Self::is_modbus()");
    EXPECT_EQ(assertion_outcome(assert_modbus_v1), c.v1 ? "passed" : "assertion failed: Self::is_modbus_v1()");
    EXPECT_EQ(assertion_outcome(assert_modbus_v2), c.v2 ? "passed" : "assertion failed: Self::is_modbus_v2()");

    // A failed assertion leaves the setting unchanged and its lock free.
    EXPECT_EQ(get_fw_type(), c.fw);
  }
}

TEST_F(FirmwareTypeSetting, EveryCheckReadsTheSettingAnew) {
  set_fw_type(OrvikFirmwareType::V1Standard);
  EXPECT_FALSE(is_touch_firmware());
  set_fw_type(OrvikFirmwareType::V1Touch);
  EXPECT_TRUE(is_touch_firmware());

  set_fw_type(OrvikFirmwareType::RS485Protobuf);
  EXPECT_EQ(assertion_outcome(assert_modbus_firmware), "assertion failed: Self::is_modbus()");
  set_fw_type(OrvikFirmwareType::V2Standard);
  EXPECT_EQ(assertion_outcome(assert_modbus_firmware), "passed");
  EXPECT_EQ(assertion_outcome(assert_modbus_v1), "assertion failed: Self::is_modbus_v1()");
  EXPECT_EQ(assertion_outcome(assert_modbus_v2), "passed");
}

}  // namespace
}  // namespace vexa::orvik
