// The hand operations of device information, bus settings and restart against a scripted slave:
// register traffic, results, firmware rules, failure texts and the register commands.
#include "orvik/api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "orvik_scripted_hand.hpp"

namespace {

using vexa::Result;
using vexa::log::Level;
using vexa::log_target::kHandClient;
using vexa::modbus::FunctionCode;
using vexa::orvik::OrvikFirmwareType;
using vexa::test::Behavior;

namespace orvik = vexa::orvik;

using Traffic = vexa::test::HandRequest;

class HandApiTest : public vexa::test::ScriptedHandTest {
 protected:
  // The high bytes are filled on purpose: 1000 holds 0x0105 for slave id 5 and 1001 holds 0x0102
  // for baud-rate code 2, so code that used the whole register would fail these tests.
  HandApiTest() {
    // A first-generation hand "SN-7" running "V1.2" with touch sensors.
    state->holding = {{901, 0x0203},  {1000, 0x0105}, {1001, 0x0102}, {1002, 2}, {1009, 0},
                      {1030, 0x0100}, {1033, 0},      {1065, 0},      {1068, 7}, {1098, 0}};
    // Gives the five touch flags the values 1, 0, 1, 1, 0, an uneven pattern that would expose a
    // reversed bit order.
    for (std::uint16_t a = 4110; a < 4115; ++a) state->holding[a] = (a == 4111 || a == 4114) ? 0 : 1;
    set_text(3010, {0x534E, 0x2D37});  // "SN-7"
    set_text(3000, {0x5631, 0x2E32});  // "V1.2"
    // Five version texts of ten registers each. The three middle ones stay zero and must read back
    // as empty strings.
    for (std::uint16_t a = 4200; a < 4250; ++a) state->input[a] = 0;
    state->input[4200] = 0x5431;  // "T1" for the thumb's sensor
    state->input[4240] = 0x5435;  // "T5" for the pinky's
    state->input[2024] = 65535;
    state->input[2025] = 0x0301;
  }

  // Stores a text as the hand does, two characters per register with the high byte first: 0x534E
  // is "SN". The zero padding to ten registers matches the length of a text read and ends the
  // string. An empty list therefore blanks the text, and words beyond the tenth are dropped.
  void set_text(std::uint16_t first, std::vector<std::uint16_t> words) {
    words.resize(10, 0);
    for (std::size_t i = 0; i < words.size(); ++i) state->input[static_cast<std::uint16_t>(first + i)] = words[i];
  }

  // Lists the slave id each recorded request was sent to, which the entries of traffic() do not
  // show.
  std::vector<std::uint8_t> slaves() {
    std::vector<std::uint8_t> out;
    for (const auto& s : state->seen) out.push_back(s.slave);
    return out;
  }
};

constexpr int kHolding = vexa::test::kReadHolding, kInput = vexa::test::kReadInput, kSingle = vexa::test::kWriteSingle,
              kMultiple = vexa::test::kWriteMultiple;

// Three reads in a fixed order: SKU, serial number, firmware version. The SKU is logged as the raw
// register, 0x0203 = 515, and the final record holds the JSON as a quoted string, which is why its
// inner quotes are escaped.
TEST_F(HandApiTest, DeviceInfoReadsSkuSerialNumberAndFirmwareInOrder) {
  auto info = run(orvik::get_device_info_async(shared, 1));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (orvik::DeviceInfo{orvik::SkuType::SmallRight, "SN-7", "V1.2"}));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kHolding, 901, 1, {}}, {kInput, 3010, 10, {}}, {kInput, 3000, 10, {}}}));
  EXPECT_EQ(
      records(Level::Debug),
      (std::vector<std::string>{
          "slave[1] get_device_info...", "sku: 515", "SN: \"SN-7\"", "Firmware version: \"V1.2\"",
          R"(DeviceInfo: "{\"sku_type\":\"SmallRight\",\"serial_number\":\"SN-7\",\"firmware_version\":\"V1.2\"}")"}));
}

// A text is checked as soon as it is read, so an empty serial number ends the operation after two
// requests and the firmware version is not asked for.
TEST_F(HandApiTest, DeviceInfoRefusesEmptyTexts) {
  struct Case {
    std::uint16_t first;
    const char* error;
    std::size_t requests;
  };
  const Case cases[] = {
      {3010, "Error getting device info: SN is empty", 2},
      {3000, "Error getting device info: Firmware version is empty", 3},
  };
  for (const auto& c : cases) {
    HandApiTest::SetUp();
    // Both texts are written afresh for each case, since the case before has blanked one of them.
    // Only then is the one under test emptied.
    set_text(3010, {0x534E});
    set_text(3000, {0x5631});
    set_text(c.first, {});
    state->seen.clear();
    vexa::test::log_capture().clear();
    auto info = run(orvik::get_device_info_async(shared, 1));
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message, c.error);
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{c.error});
    EXPECT_EQ(state->seen.size(), c.requests) << c.error;
  }
}

// An SKU that is no variant is a breakdown, not an error result. The raw value, 0x0105 = 261, is
// logged before the conversion, so the record survives to show what the hand sent.
TEST_F(HandApiTest, DeviceInfoBreaksDownOnAnUnknownSkuAfterLoggingIt) {
  state->holding[901] = 0x0105;
  EXPECT_EQ(breakdown_of([&] { run(orvik::get_device_info_async(shared, 1)); }), "Invalid value for enum SkuType");
  EXPECT_EQ(records(Level::Debug), (std::vector<std::string>{"slave[1] get_device_info...", "sku: 261"}));
  EXPECT_EQ(state->seen.size(), 1U);
  // The breakdown must release the lock on its way out. If it stayed held, later operations on the
  // same hand would never get their turn.
  EXPECT_TRUE(shared.try_lock().has_value());
}

// The three silent entries use up the three attempts of the first read. The slave would answer a
// further request, so a read sent after the failure would show up as a fourth frame.
TEST_F(HandApiTest, FirstFailedReadEndsTheOperation) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto info = run(orvik::get_device_info_async(shared, 1));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message,
            "Error getting device info: read_holding_registers(address: 901, count: 1) failed after 3 attempts");
  EXPECT_EQ(traffic().size(), 3U) << "three attempts at 901, nothing after";
}

TEST_F(HandApiTest, SingleValueQueries) {
  EXPECT_EQ(run(orvik::get_device_sn_async(shared, 1)).value(), "SN-7");
  EXPECT_EQ(run(orvik::get_device_fw_version_async(shared, 1)).value(), "V1.2");
  EXPECT_EQ(run(orvik::get_sku_type_async(shared, 1)).value(), orvik::SkuType::SmallRight);
  EXPECT_EQ(run(orvik::get_serialport_baudrate_async(shared, 1)).value(), orvik::Baudrate::Baud19200);
  // The port settings take two separate reads, the baud rate at 1001 first and then the slave id
  // at 1000. That is why 1001 appears twice in a row in the traffic below.
  EXPECT_EQ(run(orvik::get_serialport_cfg_async(shared, 1)).value(),
            (orvik::SerialPortCfg{5, orvik::Baudrate::Baud19200}));
  // The full range of the register comes back unsigned, so 65535 is not turned into -1.
  EXPECT_EQ(run(orvik::get_voltage_async(shared, 1)).value(), 65535);
  // The press state is the low byte of 0x0301, which is 1 for Down. The high byte 3 shows up
  // nowhere in the event.
  EXPECT_EQ(run(orvik::get_button_event_async(shared, 1)).value(),
            (orvik::ButtonPressEvent{0, 0, orvik::PressState::Down}));
  // 1, 0, 1, 1, 0 from 4110: the thumb in bit 4.
  EXPECT_EQ(run(orvik::get_touch_sensor_enabled_async(shared, 1)).value(), 0b10110);
  // One read of 50 registers is cut into five blocks of ten. Empty blocks are kept as empty
  // strings, so a position in the list still tells which finger it belongs to.
  EXPECT_EQ(run(orvik::get_touch_sensor_fw_versions_async(shared, 1)).value(),
            (std::vector<std::string>{"T1", "", "", "", "T5"}));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kInput, 3010, 10, {}},
                                             {kInput, 3000, 10, {}},
                                             {kHolding, 901, 1, {}},
                                             {kHolding, 1001, 1, {}},
                                             {kHolding, 1001, 1, {}},
                                             {kHolding, 1000, 1, {}},
                                             {kInput, 2024, 1, {}},
                                             {kInput, 2025, 1, {}},
                                             {kHolding, 4110, 5, {}},
                                             {kInput, 4200, 50, {}}}));
  // Of all these queries only the voltage one logs at info level, once before the read and once
  // with its outcome.
  EXPECT_EQ(records(Level::Info), (std::vector<std::string>{"get_voltage", "get_voltage: Ok(65535)"}));
  EXPECT_EQ(records(Level::Debug),
            (std::vector<std::string>{"get_touch_sensor_enabled: [1, 0, 1, 1, 0]",
                                      R"(get_touch_sensor_fw_versions: Ok(["T1", "", "", "", "T5"]))"}));
  EXPECT_EQ(records(Level::Trace), std::vector<std::string>{"get_serial_port_cfg"});
}

// A value outside an enum breaks the operation down after the request was answered, so the
// requests counted here include the read that delivered it. Baud-rate codes run from 0 to 3, which
// makes 4 the first invalid one.
TEST_F(HandApiTest, RegisterBytesThatAreNoVariantBreakDown) {
  struct Case {
    std::uint16_t address;
    std::uint16_t value;
    std::function<void()> call;
    const char* breakdown;
    std::size_t requests;
  };
  const Case cases[] = {
      {1001, 4, [&] { run(orvik::get_serialport_baudrate_async(shared, 1)); }, "Invalid value for enum Baudrate", 1},
      // The baud-rate byte is judged only after both registers were read.
      {1001, 9, [&] { run(orvik::get_serialport_cfg_async(shared, 1)); }, "Invalid value for enum Baudrate", 2},
      {901, 0, [&] { run(orvik::get_sku_type_async(shared, 1)); }, "Invalid value for enum SkuType", 1},
      {2025, 0x0003, [&] { run(orvik::get_button_event_async(shared, 1)); }, "Invalid value for enum PressState", 1},
  };
  for (const auto& c : cases) {
    // The button event is read from an input register, the other values from holding registers, so
    // the patch must go into the matching table.
    auto& table = c.address == 2025 ? state->input : state->holding;
    const auto saved = table[c.address];
    table[c.address] = c.value;
    state->seen.clear();
    EXPECT_EQ(breakdown_of(c.call), c.breakdown);
    EXPECT_EQ(state->seen.size(), c.requests) << c.breakdown;
    // Puts the fixture's value back, so that the next case differs from a working hand in one
    // register only.
    table[c.address] = saved;
  }
}

// Three kinds of firmware rule are covered: queries that need a Modbus type, the voltage query
// that needs a first-generation one, and the touch queries that give an empty answer with a
// warning where the firmware has no such registers.
TEST_F(HandApiTest, FirmwareTypesOfTheQueries) {
  using F = OrvikFirmwareType;
  // Every Modbus query breaks down on the protobuf firmware before any request.
  const std::vector<std::pair<const char*, std::function<void()>>> modbus_only = {
      {"get_device_info", [&] { run(orvik::get_device_info_async(shared, 1)); }},
      {"get_device_sn", [&] { run(orvik::get_device_sn_async(shared, 1)); }},
      {"get_device_fw_version", [&] { run(orvik::get_device_fw_version_async(shared, 1)); }},
      {"get_sku_type", [&] { run(orvik::get_sku_type_async(shared, 1)); }},
      {"get_serialport_cfg", [&] { run(orvik::get_serialport_cfg_async(shared, 1)); }},
      {"get_serialport_baudrate", [&] { run(orvik::get_serialport_baudrate_async(shared, 1)); }},
      {"get_button_event", [&] { run(orvik::get_button_event_async(shared, 1)); }},
      {"get_touch_sensor_enabled", [&] { run(orvik::get_touch_sensor_enabled_async(shared, 1)); }},
      {"get_auto_calibration_enabled", [&] { run(orvik::get_auto_calibration_enabled_async(shared, 1)); }},
      {"get_turbo_mode_enabled", [&] { run(orvik::get_turbo_mode_enabled_async(shared, 1)); }},
      {"reboot", [&] { run(orvik::reboot_async(shared, 1)); }},
      {"set_serialport_baudrate",
       [&] { run(orvik::set_serialport_baudrate_async(shared, 1, orvik::Baudrate::Baud57600)); }},
      {"set_slave_id", [&] { run(orvik::set_slave_id_async(shared, 1, 2)); }},
  };
  vexa::orvik::set_fw_type(F::RS485Protobuf);
  for (const auto& [name, call] : modbus_only) {
    EXPECT_EQ(breakdown_of(call), "assertion failed: Self::is_modbus()") << name;
  }
  EXPECT_EQ(breakdown_of([&] { run(orvik::get_voltage_async(shared, 1)); }), "assertion failed: Self::is_modbus_v1()");
  EXPECT_TRUE(state->seen.empty());
  EXPECT_TRUE(records(Level::Info).empty()) << "get_voltage logs nothing before its check";

  // Both standard types are accepted by the touch queries, but they answer 0 and an empty list
  // without sending a request. The warning is the caller's only sign that these are not readings.
  for (F fw : {F::V1Standard, F::V2Standard}) {
    vexa::orvik::set_fw_type(fw);
    vexa::test::log_capture().clear();
    EXPECT_EQ(run(orvik::get_touch_sensor_enabled_async(shared, 1)).value(), 0);
    EXPECT_TRUE(run(orvik::get_touch_sensor_fw_versions_async(shared, 1)).value().empty());
    EXPECT_EQ(
        records(Level::Warn),
        (std::vector<std::string>{"get_touch_sensor_enabled: deprecated for current firmware, return 0",
                                  "get_touch_sensor_fw_versions: deprecated for current firmware, return empty"}));
  }
  // The two touch queries differ on the protobuf type: the version query returns an empty list,
  // while the enabled query breaks down, as the table above shows.
  vexa::orvik::set_fw_type(F::RS485Protobuf);
  EXPECT_TRUE(run(orvik::get_touch_sensor_fw_versions_async(shared, 1)).value().empty());
  vexa::orvik::set_fw_type(F::V2Standard);
  EXPECT_EQ(breakdown_of([&] { run(orvik::get_voltage_async(shared, 1)); }), "assertion failed: Self::is_modbus_v1()");
  // The request list is not cleared anywhere in this test, so this covers every call made in it.
  EXPECT_TRUE(state->seen.empty());
}

// First-generation types read turbo mode at 1030 and auto calibration at 1033, the second
// generation at 1065 and 1068. A flag is set when the whole register is non-zero: 0x0100 counts
// although its low byte is zero, and so does 7.
TEST_F(HandApiTest, FlagReadsFollowTheRegisterGeneration) {
  struct Case {
    OrvikFirmwareType fw;
    bool turbo;
    bool auto_calibration;
    int turbo_register;
    int calibration_register;
  };
  const Case cases[] = {
      {OrvikFirmwareType::V1Standard, true, false, 1030, 1033},  // 0x0100 is set: any bit counts
      {OrvikFirmwareType::V1Touch, true, false, 1030, 1033},
      {OrvikFirmwareType::V2Standard, false, true, 1065, 1068},
  };
  for (const auto& c : cases) {
    vexa::orvik::set_fw_type(c.fw);
    state->seen.clear();
    EXPECT_EQ(run(orvik::get_turbo_mode_enabled_async(shared, 1)).value(), c.turbo);
    EXPECT_EQ(run(orvik::get_auto_calibration_enabled_async(shared, 1)).value(), c.auto_calibration);
    EXPECT_EQ(traffic(),
              (std::vector<Traffic>{{kHolding, c.turbo_register, 1, {}}, {kHolding, c.calibration_register, 1, {}}}));
  }
}

// The new id goes to 1000 and the restart to 1009, both addressed to the old id, because the hand
// still answers to that one until it has restarted.
TEST_F(HandApiTest, SetSlaveIdWritesThenRestartsTheOldId) {
  ASSERT_TRUE(run(orvik::set_slave_id_async(shared, 1, 2)));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kSingle, 1000, 1, {2}}, {kSingle, 1009, 1, {1}}}));
  EXPECT_EQ(slaves(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(records(Level::Warn), (std::vector<std::string>{"set_slave_id: 2", "send reboot command"}));
  // The next call with the new id selects it.
  state->slave_id = 2;
  ASSERT_TRUE(run(orvik::get_serialport_cfg_async(shared, 2)));
  EXPECT_EQ(slaves().back(), 2);
}

// Modbus gives single devices the ids 1 to 247; 0 is the broadcast address and 248 to 255 are
// reserved. The check comes first, so a refused id causes neither a warning nor a request.
TEST_F(HandApiTest, SetSlaveIdRefusesIdsOutsideTheModbusRange) {
  for (int id : {0, 248, 255}) {
    vexa::test::log_capture().clear();
    auto r = run(orvik::set_slave_id_async(shared, 1, static_cast<std::uint8_t>(id)));
    ASSERT_FALSE(r) << id;
    const std::string text = "Error setting serialport device id: invalid slave id: " + std::to_string(id);
    EXPECT_EQ(r.error().message, text);
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{text});
    EXPECT_TRUE(records(Level::Warn).empty());
  }
  EXPECT_TRUE(state->seen.empty());
  // Both ends of the range are accepted. These calls do send requests, so they have to come after
  // the check that nothing was sent.
  for (int id : {1, 247}) EXPECT_TRUE(run(orvik::set_slave_id_async(shared, 1, static_cast<std::uint8_t>(id)))) << id;
}

// The restart depends on the write having succeeded. After three attempts the last frame is still
// the write to 1001, with nothing sent to 1009.
TEST_F(HandApiTest, AFailedWriteSendsNoRestart) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto r = run(orvik::set_serialport_baudrate_async(shared, 1, orvik::Baudrate::Baud460800));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message,
      "Error setting serialport baudrate: write_single_register(address: 1001, value: 3) failed after 3 attempts");
  EXPECT_EQ(traffic().size(), 3U);
  EXPECT_EQ(traffic().back(), (Traffic{kSingle, 1001, 1, {3}}));
}

// The register takes the enum's code, not the rate itself, and the codes do not follow the order
// of the rates: 115200 is 0 while 460800 is 3.
TEST_F(HandApiTest, SetSerialportBaudrateWritesTheCodeThenRestarts) {
  for (auto [baud, code] : {std::pair{orvik::Baudrate::Baud460800, 3}, std::pair{orvik::Baudrate::Baud115200, 0}}) {
    state->seen.clear();
    vexa::test::log_capture().clear();
    ASSERT_TRUE(run(orvik::set_serialport_baudrate_async(shared, 1, baud)));
    EXPECT_EQ(traffic(), (std::vector<Traffic>{{kSingle, 1001, 1, {std::uint16_t(code)}}, {kSingle, 1009, 1, {1}}}));
    EXPECT_EQ(records(Level::Warn),
              (std::vector<std::string>{"set_serialport_baudrate: " + std::string(vexa::enum_name(baud)),
                                        "send reboot command"}));
  }
}

// A restart is not repeated, since a second one could hit a hand that is already restarting. An
// exception reply shows that the request arrived, so it is taken as success and the Modbus layer
// logs no warning about it.
TEST_F(HandApiTest, RebootIsSentOnceAndAnExceptionReplyCountsAsDone) {
  state->script = {Behavior::exception(4)};
  ASSERT_TRUE(run(orvik::reboot_async(shared, 1)));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kSingle, 1009, 1, {1}}}));
  EXPECT_TRUE(records(Level::Warn, vexa::log_target::kModbusCtx).empty());

  // A transport error is an error, reported once.
  state->seen.clear();
  // This failure happens while sending, so there is no reply that could count as success.
  state->script = {Behavior::write_error()};
  auto failed = run(orvik::reboot_async(shared, 1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Error rebooting: ")) << failed.error().message;
  EXPECT_EQ(state->seen.size(), 0U) << "the failed write never reached the slave";
}

// The outcome is recorded before the error gets its prefix, so the first record shows the bare
// cause as Err(...). The client's target then gets the same cause behind "Error getting voltage
// level: ".
TEST_F(HandApiTest, VoltageRecordsTheOutcomeBeforeTheFailure) {
  state->script = {Behavior::silent(), Behavior::silent(), Behavior::silent()};
  auto r = run(orvik::get_voltage_async(shared, 1));
  ASSERT_FALSE(r);
  const std::string cause = "read_input_registers(address: 2024, count: 1) failed after 3 attempts";
  EXPECT_EQ(records(Level::Info), (std::vector<std::string>{"get_voltage", "get_voltage: Err(" + cause + ")"}));
  EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient),
            std::vector<std::string>{"Error getting voltage level: " + cause});
}

// All three operations are queued before io.run() starts them, and they get the shared connection
// in the order they were spawned. The close waits for the first read to finish, and the last read
// then finds the connection closed and returns an error instead of hanging.
TEST_F(HandApiTest, CloseDisconnectsAfterTheOperationsBeforeIt) {
  std::vector<std::string> done;
  asio::co_spawn(io, orvik::get_device_sn_async(shared, 1),
                 [&](std::exception_ptr, Result<std::string> r) { done.push_back(r ? "sn" : "sn failed"); });
  asio::co_spawn(io, orvik::modbus_close_async(shared),
                 [&](std::exception_ptr, Result<void> r) { done.push_back(r ? "closed" : "close failed"); });
  asio::co_spawn(io, orvik::get_device_sn_async(shared, 1), [&](std::exception_ptr, Result<std::string> r) {
    done.push_back(r ? "sn" : "Error: " + r.error().message);
  });
  io.run();
  ASSERT_EQ(done.size(), 3U);
  EXPECT_EQ(done[0], "sn");
  EXPECT_EQ(done[1], "closed");
  EXPECT_TRUE(done[2].starts_with("Error: Error getting device sn: ")) << done[2];
  EXPECT_TRUE(state->closed);
}

// Nobody answers a broadcast, so a read could only time out and is refused before a frame is sent.
// Writes go out once each and succeed without a reply; both the setting and the restart carry
// slave id 0.
TEST_F(HandApiTest, BroadcastReadsFailAtOnceAndBroadcastWritesAreNotAwaited) {
  auto sn = run(orvik::get_device_sn_async(shared, 0));
  ASSERT_FALSE(sn);
  EXPECT_EQ(sn.error().message,
            "Error getting device sn: read_input_registers(address: 3010, count: 10) refused: slave id 0 is the "
            "broadcast address and cannot be read");
  EXPECT_TRUE(state->seen.empty());
  ASSERT_TRUE(run(orvik::set_serialport_baudrate_async(shared, 0, orvik::Baudrate::Baud57600)));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kSingle, 1001, 1, {1}}, {kSingle, 1009, 1, {1}}}));
  EXPECT_EQ(slaves(), (std::vector<std::uint8_t>{0, 0}));
}

// ---- register commands ------------------------------------------------------------------------

TEST_F(HandApiTest, ActionCommandWord) {
  // The register commands work on the locked connection rather than the shared handle, so the test
  // takes the lock itself, as the operations do before calling them.
  auto locked = shared.try_lock().value();
  // Run is command 6 and CustomGesture1 is 10, so the word is 6 * 256 + 10 = 1546.
  ASSERT_TRUE(run(orvik::set_action_cmd(*locked, 1, orvik::ActionSequenceId::CustomGesture1, orvik::ActionCmd::Run)));
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kSingle, 1098, 1, {1546}}}));
  EXPECT_EQ(records(Level::Debug), std::vector<std::string>{"Slave[1], set_action_cmd: Run, CustomGesture1"});
}

// The fixture starts with a first-generation type, so the first call breaks down on the generation
// check, before it logs or sends anything.
TEST_F(HandApiTest, TimedFingerMoveIsSecondGenerationOnly) {
  auto locked = shared.try_lock().value();
  EXPECT_EQ(
      breakdown_of([&] { run(orvik::set_finger_position_with_millis(*locked, 1, orvik::FingerId::Pinky, 500, 800)); }),
      "assertion failed: Self::is_modbus_v2()");
  EXPECT_TRUE(state->seen.empty());
  EXPECT_TRUE(records(Level::Debug).empty());

  vexa::orvik::set_fw_type(OrvikFirmwareType::V2Standard);
  // The fixture has no registers at 1052 to 1054, so they are added before the move writes to
  // them.
  state->holding[1052] = state->holding[1053] = state->holding[1054] = 0;
  ASSERT_TRUE(run(orvik::set_finger_position_with_millis(*locked, 1, orvik::FingerId::Pinky, 500, 800)));
  // Finger, position and duration travel in one write of three registers, so the hand cannot see a
  // new position with an old duration. Pinky is sent as 5.
  EXPECT_EQ(traffic(), (std::vector<Traffic>{{kMultiple, 1052, 3, {5, 500, 800}}}));
  EXPECT_EQ(records(Level::Debug),
            std::vector<std::string>{"set_finger_position, finger: Pinky, position: 500, milliseconds: 800ms"});
}

// The warning is logged after the firmware check but before the write. A failed write therefore
// still leaves the record, while a breakdown on the wrong firmware leaves none.
TEST_F(HandApiTest, RebootLogsEvenWhenTheWriteFails) {
  auto locked = shared.try_lock().value();
  state->script = {Behavior::write_error()};
  EXPECT_FALSE(run(orvik::reboot(*locked, 1)));
  EXPECT_EQ(records(Level::Warn), std::vector<std::string>{"send reboot command"});
  vexa::orvik::set_fw_type(OrvikFirmwareType::RS485Protobuf);
  vexa::test::log_capture().clear();
  EXPECT_EQ(breakdown_of([&] { run(orvik::reboot(*locked, 1)); }), "assertion failed: Self::is_modbus()");
  EXPECT_TRUE(records(Level::Warn).empty());
}

}  // namespace
