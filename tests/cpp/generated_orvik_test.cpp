// Tests of the generated hand messages (orvik_proto): the byte vectors, failure descriptions
// and stacks that the device protocol gives.
#include "generated/orvik_proto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "test_hex.hpp"

namespace vexa::orvik_proto {
namespace {

using wire::DecodeError;
using wire::FieldRef;
using Bytes = std::vector<std::uint8_t>;

using vexa::test::hex;
using vexa::test::to_hex;

// Flattens an error stack into text such as "(MtrOtaResp, cmd_code)(UMtrToApp, ota_resp)",
// innermost field first. Pairs follow each other without a separator and an empty stack gives
// empty text, so two stacks can be compared, and printed on a mismatch, as plain strings.
std::string stack_text(const std::vector<FieldRef>& stack) {
  std::string out;
  for (const auto& f : stack) {
    out += '(';
    out += f.message;
    out += ", ";
    out += f.field;
    out += ')';
  }
  return out;
}

// What one encode produced, with the checks every encode must pass.
struct Encoded {
  Bytes bytes;
  bool len_matches;  // encoded_len() == bytes.size()
  bool exact;        // one allocation of the final size
  bool round_trips;  // decode(encode(m)) == m
};

// Runs the checks on any message type and returns their results as flags instead of asserting
// here, so that the calling test can report a failure under the name of its table row.
template <class M>
Encoded encoded(const M& m) {
  Bytes bytes = m.encode();
  const bool len_matches = m.encoded_len() == bytes.size();
  // Capacity equals size only if the buffer was allocated at its final length. A vector that grew
  // while bytes were appended would usually have capacity left over.
  const bool exact = bytes.capacity() == bytes.size();
  // A failed decode makes round_trips false, because the has_value() test short-circuits before
  // the dereference. For NaN fields the comparison relies on message equality treating two NaNs as
  // equal, which EqualityOfFloats checks.
  auto back = M::decode(bytes);
  const bool round_trips = back.has_value() && *back == m;
  // The bytes are moved out only here, after the length, capacity and decode checks have read
  // them.
  return {std::move(bytes), len_matches, exact, round_trips};
}

// Decodes then re-encodes (the canonical form of what was decoded).
template <class M>
std::expected<Bytes, DecodeError> reencode(const Bytes& input) {
  // Each table row takes the address of one instance of this template, which is how a row chooses
  // its message type. A decode error is passed on unchanged, so the failure table can use the same
  // function and inspect the error.
  auto m = M::decode(input);
  if (!m) return std::unexpected(m.error());
  return m->encode();
}

// --- encoding -------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  // Builds the message and encodes it when called. Every row may use a different message type, and
  // the common Encoded result is what lets them share one table.
  std::function<Encoded()> encode;
  const char* bytes;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// clang-format off
const EncodeCase kEncodeCases[] = {
    // Wire rules
    {"UAppToMtr ota cmd_code 1", [] {
       // 0A is the key of field 1 with a length (1*8+2), 02 the length of the nested message, 08
       // its field 1 as a varint (1*8+0) and 01 the enum number.
       UAppToMtr m;
       m.ota_operation_request.emplace().cmd_code = OtaCmd::OtacmdEnterOta;
       return encoded(m);
     }, "0A 02 08 01"},
    {"UAppToMtr empty hand_info_req", [] {
       // A false bool is a default and is not written, but a nested message that is present still
       // gets its key and a zero length. Without 1A 00 the receiver could not tell an empty
       // request from no request.
       UAppToMtr m;
       m.hand_info_req.emplace().req = false;
       return encoded(m);
     }, "1A 00"},
    {"OtaOpReq undefined cmd_code 99", [] {
       // An enum number without a named value is written as it stands: 99 is 0x63. Nothing is
       // clamped or rejected on encoding.
       OtaOpReq m;
       m.cmd_code = static_cast<OtaCmd>(99);
       return encoded(m);
     }, "08 63"},
    {"OtaOpReq cmd_code -1", [] {
       // A negative enum is sign-extended to 64 bits before it becomes a varint, so -1 takes ten
       // bytes: nine FF, each carrying seven one-bits, and a last 01 for bit 63.
       OtaOpReq m;
       m.cmd_code = static_cast<OtaCmd>(-1);
       return encoded(m);
     }, "08 FF FF FF FF FF FF FF FF FF 01"},
    {"MotorGearsDef int32 -1", [] {
       // Plain int32 fields follow the same sign extension, so any negative value costs ten bytes.
       // The key 28 is field 5 as a varint.
       MotorGearsDef m;
       m.no_load_m_a_min = -1;
       return encoded(m);
     }, "28 FF FF FF FF FF FF FF FF FF 01"},
    {"BatVoltResp -0.0 not written", [] {
       BatVoltResp m;
       m.bat_volt = -0.0f;
       return encoded(m);
     }, ""},
    {"BatVoltResp NaN written", [] {
       // NaN compares unequal to zero, so it does not count as a default and is written. 0D is
       // field 1 as a 32-bit value, and the float's bits 7FC00000 follow with the low byte first.
       BatVoltResp m;
       m.bat_volt = kNaN;
       return encoded(m);
     }, "0D 00 00 C0 7F"},
    {"BatVoltResp 1.0", [] {
       BatVoltResp m;
       m.bat_volt = 1.0f;
       return encoded(m);
     }, "0D 00 00 80 3F"},
    // Motor-board link
    {"MtrFactoryOpReq two-byte keys", [] {
       // Field numbers above 15 need a key of two bytes. Field 126 as a varint is 126*8 = 1008,
       // whose low seven bits 0x70 get the continuation bit (F0) and whose rest is 7; field 127
       // gives 1016, hence F8 07.
       MtrFactoryOpReq m;
       m.get_build_info = true;
       m.set_debug_level = 3;
       return encoded(m);
     }, "F0 07 01 F8 07 03"},
    {"UAppToMtr factory_req two-byte keys after fields 1 to 6", [] {
       // The fields are set with the highest numbers first, yet the output must follow field
       // numbers. The four fields take three bytes each, which gives the length 0C.
       UAppToMtr m;
       auto& f = m.factory_req.emplace();
       f.get_build_info = true;
       f.set_debug_level = 3;
       // Built from a character rather than assigned a literal: g++ 12 mistakes the literal's
       // copy for an overlapping one here (-Wrestrict, GCC bug 105329).
       f.operation_key = std::string(1, 'k');
       f.set_sn = std::string(1, 'S');
       return encoded(m);
     }, "22 0C 0A 01 6B 12 01 53 F0 07 01 F8 07 03"},
    {"SetPidCmd all-zero pid_param", [] {
       SetPidCmd m;
       m.pid_param.emplace();
       return encoded(m);
     }, "1A 00"},
    {"UAppToMtr SetPidCmd all-zero pid_param", [] {
       // Presence counts at each level: the inner empty message costs the two bytes 1A 00, and
       // these are the length 02 of the outer one.
       UAppToMtr m;
       m.set_pid_param_temp.emplace().pid_param.emplace();
       return encoded(m);
     }, "2A 02 1A 00"},
    // Nested hand messages
    {"SetPidCmd kp 0.5, ki 0.0, kd -0.0", [] {
       // Only kp is left in pid_param: 0.0 is the default and -0.0 compares equal to it, so ki and
       // kd are dropped and the length is 05. With type (08 01), the omitted zero finger_id and
       // the seven bytes of pid_param, the outer length is 09.
       UAppToMtr m;
       auto& s = m.set_pid_param_temp.emplace();
       s.type = PidType::Position;
       s.finger_id = FingerIdCode::FingeridUnused;
       auto& p = s.pid_param.emplace();
       p.kp = 0.5f;
       p.ki = 0.0f;
       p.kd = -0.0f;
       return encoded(m);
     }, "2A 09 08 01 1A 05 0D 00 00 00 3F"},
    {"SetPidCmd defaults, pid_param absent", [] {
       UAppToMtr m;
       m.set_pid_param_temp.emplace();
       return encoded(m);
     }, "2A 00"},
    {"SetPidCmd NaN kd is written", [] {
       SetPidCmd m;
       m.pid_param.emplace().kd = kNaN;
       return encoded(m);
     }, "1A 05 1D 00 00 C0 7F"},
    {"BatProfile field 3 of zeros", [] {
       MtrFactoryOpReq m;
       m.set_bat_profile.emplace();
       return encoded(m);
     }, "1A 00"},
    {"BatProfile field 3 nominal_volt_mv 3700", [] {
       // 3700 is 28*128 + 116, so the varint is 116 with the continuation bit (F4) and then 28
       // (1C).
       MtrFactoryOpReq m;
       m.set_bat_profile.emplace().nominal_volt_mv = 3700;
       return encoded(m);
     }, "1A 03 08 F4 1C"},
    {"BatProfile field 5 in HandDefsVars", [] {
       // The payload is the same as for field 3 of MtrFactoryOpReq; only the key differs, 2A in
       // place of 1A, because the field number belongs to the parent message.
       HandDefsVars m;
       m.battery_profile.emplace().nominal_volt_mv = 3700;
       return encoded(m);
     }, "2A 03 08 F4 1C"},
    {"HandDefsVars hand_type -1", [] {
       HandDefsVars m;
       m.hand_type = static_cast<HandType>(-1);
       return encoded(m);
     }, "20 FF FF FF FF FF FF FF FF FF 01"},
    {"HandDefsVars empty finger_attr", [] {
       HandDefsVars m;
       m.finger_attr.emplace();
       return encoded(m);
     }, "0A 00"},
    {"FingerAttributesDef 4294967295", [] {
       // A repeated number is written as one packed run, here of five bytes. Being unsigned, the
       // value is not sign-extended, so 32 one-bits need five bytes where -1 as int32 needs ten.
       FingerAttributesDef m;
       m.mtr_rotate_speed_max = {4294967295u};
       return encoded(m);
     }, "0A 05 FF FF FF FF 0F"},
    {"ForceControl 1, -1, 5 packed", [] {
       // The run's length counts bytes and not elements: 1 + 10 + 1 = 12, written as 0C.
       ForceControl m;
       m.pwm_limit_force_small = {1, -1, 5};
       return encoded(m);
     }, "12 0C 01 FF FF FF FF FF FF FF FF FF 01 05"},
    {"MtrFactoryOpReq two SetPidCmd", [] {
       // Repeated messages are not packed; each element has its own key. The second element holds
       // only defaults but still takes 2A 00, since leaving it out would change the number of
       // elements after decoding.
       MtrFactoryOpReq m;
       m.set_pid_param_perm.emplace_back().finger_id = FingerIdCode::FingeridThumb;
       m.set_pid_param_perm.emplace_back();
       return encoded(m);
     }, "2A 02 10 01 2A 00"},
    {"ExtraInfo next_offset_expected 0 is written", [] {
       // Unlike a plain scalar, a oneof member is written even when it is zero, because the fact
       // that this member was chosen is itself information that must reach the receiver.
       ExtraInfo m;
       m.extra.set_next_offset_expected(0);
       return encoded(m);
     }, "08 00"},
    {"ExtraInfo firmware_info_errcode Unused is written", [] {
       ExtraInfo m;
       m.extra.set_firmware_info_errcode(FwInfoErrcode::Unused);
       return encoded(m);
     }, "10 00"},
    {"ExtraInfo next_offset_expected 4096", [] {
       // 4096 is 32*128 + 0, which gives 80 20.
       ExtraInfo m;
       m.extra.set_next_offset_expected(4096);
       return encoded(m);
     }, "08 80 20"},
    // Motor-board messages
    {"UMtrToMain motor_movement Idle, Stall", [] {
       // Inside a packed run a zero element is kept: Idle is 0 and Stall is 3, so the run is 00
       // 03. Dropping defaults here would shift the later elements.
       UMtrToMain m;
       m.movement_resp.emplace().motor_movement = {MotorMovement::Idle, MotorMovement::Stall};
       return encoded(m);
     }, "42 04 32 02 00 03"},
    {"UMtrToMain empty motor_movement not written", [] {
       // An empty list writes neither key nor length, so absent and empty lists look alike on the
       // wire. The enclosing movement_resp is still present as 42 00.
       UMtrToMain m;
       m.movement_resp.emplace();
       return encoded(m);
     }, "42 00"},
    {"UMainToMtr still_current_limit", [] {
       UMainToMtr m;
       m.still_current_limit.emplace().limit_m_a = 5;
       return encoded(m);
     }, "6A 02 08 05"},
    {"SysLog strings", [] {
       SysLog m;
       m.file_name = "a.c";
       m.message = "hi";
       return encoded(m);
     }, "1A 03 61 2E 63 22 02 68 69"},
    {"FirmwareData", [] {
       FirmwareData m;
       m.offset = 4096;
       m.data = {1, 2};
       return encoded(m);
     }, "08 80 20 12 02 01 02"},
    {"MtrFeedback repeated messages", [] {
       // The first element is empty and takes 0A 00. The second holds the one-byte field positions
       // (0A 01 01), so its length is 03.
       MtrFeedback m;
       m.current_finger_status.emplace_back();
       m.current_finger_status.emplace_back().positions = {1};
       return encoded(m);
     }, "0A 00 0A 03 0A 01 01"},
    {"BuildInfo timestamp 64 bits", [] {
       // All 64 bits set give the same ten bytes as -1 does in a signed field; the wire form does
       // not record the sign, only the field's type does.
       BuildInfo m;
       m.timestamp = ~std::uint64_t{0};
       return encoded(m);
     }, "08 FF FF FF FF FF FF FF FF FF 01"},
    {"UMainToAppStd fields in number order", [] {
       // Set in the order 1, 7, 10 by number would already look sorted, so the keys are what to
       // read here: 0A is field 1, 38 is field 7 and 52 is field 10. The empty messages keep their
       // zero lengths.
       UMainToAppStd m;
       m.vibration_config.emplace();
       m.message_id = 7;
       m.factory_resp.emplace();
       return encoded(m);
     }, "0A 00 38 07 52 00"},
};
// clang-format on

TEST(GeneratedOrvik, EncodeVectors) {
  // EXPECT is used for all four checks, so one bad row does not hide the rows after it.
  for (const auto& c : kEncodeCases) {
    const Encoded e = c.encode();
    // The expected text passes through hex() and back through to_hex(), so both sides have the
    // same formatting and a mismatch prints as readable hex.
    EXPECT_EQ(to_hex(e.bytes), to_hex(hex(c.bytes))) << c.name;
    EXPECT_TRUE(e.len_matches) << c.name;
    EXPECT_TRUE(e.exact) << c.name;
    EXPECT_TRUE(e.round_trips) << c.name;
  }
}

TEST(GeneratedOrvik, DefaultMessagesEncodeToNothingAndEmptyPayloadsDecodeToDefaults) {
  // The visitor hands the lambda a tag object whose nested type names a message, so a message type
  // the visitor covers is tested here without a table row of its own.
  visit_message_types([](auto type) {
    using M = typename decltype(type)::type;
    const M m{};
    EXPECT_TRUE(m.encode().empty()) << M::kName;
    EXPECT_EQ(m.encoded_len(), 0u) << M::kName;
    auto decoded = M::decode({});
    // An ASSERT returns only from the lambda it stands in, so a failure ends the check of this one
    // message type and the visit goes on.
    ASSERT_TRUE(decoded.has_value()) << M::kName;
    EXPECT_EQ(*decoded, m) << M::kName;
  });
}

// --- decoding: what is read and how it re-encodes ---------------------------------------------

struct ReencodeCase {
  const char* name;
  // Points to the reencode instance of the message type to decode as. A plain function pointer is
  // enough because the input bytes are its only argument.
  std::expected<Bytes, DecodeError> (*reencode)(const Bytes&);
  // The input need not be in canonical form: rows contain unknown fields, split lists, repeated
  // singular fields and overlong varints. For example 38 85 80 00 is message_id 5 spelled in three
  // varint bytes.
  const char* input;
  // The canonical form of what was decoded. Unknown fields are gone, fields are in number order
  // and numeric lists are packed: a motor_movement list sent as 32 02 00 03 and then 30 01 comes
  // back as the single run 32 03 00 03 01, with the elements in arrival order.
  const char* output;
};

// clang-format off
const ReencodeCase kReencodeCases[] = {
    {"UMtrToMain unknown fields 6, 7, 9, 11 and a group", &reencode<UMtrToMain>,
     "30 05 3A 01 FF 4D 01 02 03 04 59 01 02 03 04 05 06 07 08 33 08 01 34 1A 02 10 07", "1A 02 10 07"},
    {"unknown field inside a nested message", &reencode<UMtrToMain>, "1A 04 48 01 10 07", "1A 02 10 07"},
    {"MtrMovementResp field 1 is skipped", &reencode<UMtrToMain>, "42 02 08 01", "42 00"},
    {"motor_movement unpacked", &reencode<UMtrToMain>, "42 04 30 00 30 03", "42 04 32 02 00 03"},
    {"motor_movement packed", &reencode<UMtrToMain>, "42 04 32 02 00 03", "42 04 32 02 00 03"},
    {"motor_movement packed then unpacked", &reencode<UMtrToMain>, "42 06 32 02 00 03 30 01", "42 05 32 03 00 03 01"},
    {"motor_movement unpacked then packed", &reencode<UMtrToMain>, "42 06 30 01 32 02 00 03", "42 05 32 03 01 00 03"},
    {"oneof: another member replaces", &reencode<UMtrToApp>, "0A 07 1A 05 08 80 20 10 03", "0A 04 1A 02 10 03"},
    {"oneof: the reverse", &reencode<UMtrToApp>, "0A 07 1A 05 10 03 08 80 20", "0A 05 1A 03 08 80 20"},
    {"oneof: the same member overwrites", &reencode<UMtrToApp>, "0A 06 1A 04 08 01 08 02", "0A 04 1A 02 08 02"},
    {"expected_finger_status merges", &reencode<UMtrToMain>, "12 0A 22 03 0A 01 01 22 03 12 01 02",
     "12 08 22 06 0A 01 01 12 01 02"},
    {"current_finger_status appends", &reencode<UMtrToMain>, "12 0A 0A 03 0A 01 01 0A 03 0A 01 02",
     "12 0A 0A 03 0A 01 01 0A 03 0A 01 02"},
    {"second grip_config keeps grip and led_color", &reencode<UAppToMainStd>,
     "22 0F 1A 09 08 01 12 03 0A 01 05 18 03 1A 02 08 02", "22 0B 1A 09 08 02 12 03 0A 01 05 18 03"},
    {"cmd_code 99 unchanged", &reencode<UAppToMtr>, "0A 02 08 63", "0A 02 08 63"},
    {"cmd_status 99 unchanged", &reencode<UMtrToApp>, "0A 02 10 63", "0A 02 10 63"},
    {"HandConfig tags 1 and 2 skipped", &reencode<UMainToAppStd>, "4A 08 08 05 10 06 18 07 20 08", "4A 04 18 07 20 08"},
    {"UMainToAppStd field 8 skipped", &reencode<UMainToAppStd>, "40 01 42 01 00 38 05", "38 05"},
    {"message_id twice keeps the second", &reencode<UMainToAppStd>, "38 01 38 02", "38 02"},
    {"uint32 from ten-byte varint keeps the low 32 bits", &reencode<UMainToAppStd>,
     "38 FF FF FF FF FF FF FF FF FF 01", "38 FF FF FF FF 0F"},
    {"bool varint 2 is true", &reencode<UAppToMainStd>, "0A 02 08 02", "0A 02 08 01"},
    {"empty GenericReq stays present", &reencode<UAppToMainStd>, "0A 00", "0A 00"},
    {"AccData sample_rate 21 stays 21", &reencode<UMtrToMain>, "0A 04 0A 02 10 15", "0A 04 0A 02 10 15"},
    {"ForceControl packed 1, -1 then unpacked 5", &reencode<UMtrToApp>,
     "2A 11 32 0F 12 0B 01 FF FF FF FF FF FF FF FF FF 01 10 05",
     "2A 10 32 0E 12 0C 01 FF FF FF FF FF FF FF FF FF 01 05"},
    {"channel_data in wire order", &reencode<UMainToAppStd>, "12 0F 2A 03 0A 01 01 2A 03 0A 01 02 2A 03 0A 01 03",
     "12 0F 2A 03 0A 01 01 2A 03 0A 01 02 2A 03 0A 01 03"},
    {"motor_cfg0 and motor_cfg1 interleaved", &reencode<UAppToMainStd>,
     "72 10 12 02 08 01 1A 02 08 02 12 02 08 03 1A 02 08 04",
     "72 10 12 02 08 01 12 02 08 03 1A 02 08 02 1A 02 08 04"},
    {"nested message twice: later scalars win, others kept", &reencode<UMtrToMain>, "0A 02 20 01 0A 04 28 02 20 03",
     "0A 04 20 03 28 02"},
    {"nested message twice: lists hold both", &reencode<UMtrToMain>, "12 04 0A 00 10 05 12 02 0A 00",
     "12 06 0A 00 0A 00 10 05"},
    {"enum -1 stays -1", &reencode<UMtrToMain>, "2A 0B 08 FF FF FF FF FF FF FF FF FF 01",
     "2A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
    {"non-canonical varint", &reencode<UMainToAppStd>, "38 85 80 00", "38 05"},
    {"two-byte keys 126 and 127 read", &reencode<UAppToMtr>, "22 06 F0 07 01 F8 07 05", "22 06 F0 07 01 F8 07 05"},
    {"field 126 as a nested message", &reencode<UMtrToApp>, "22 05 F2 07 02 08 01", "22 05 F2 07 02 08 01"},
};
// clang-format on

TEST(GeneratedOrvik, DecodeAndReencodeVectors) {
  for (const auto& c : kReencodeCases) {
    auto out = c.reencode(hex(c.input));
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. A failure here ends the whole test, because the next line
    // dereferences the result.
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().debug_text();
    EXPECT_EQ(to_hex(*out), to_hex(hex(c.output))) << c.name;
  }
}

// --- decoding failures ----------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::expected<Bytes, DecodeError> (*reencode)(const Bytes&);
  const char* input;
  // The exact text of the error. It also depends on where the data ends: if a float runs past its
  // nested message but the input goes on, the read succeeds and the length check then reports
  // "delimited length exceeded"; if the input ends as well, the read itself fails with "buffer
  // underflow".
  const char* description;
  // The path to the failing field, innermost first. A bad key has no field yet, so it adds no
  // entry of its own: 00 at top level leaves the stack empty, while 0A 01 00 lists only ota_resp.
  // Field names are compared literally, so the C++ member type appears as "r#type".
  std::vector<FieldRef> stack;
};

// clang-format off
const FailureCase kFailureCases[] = {
    // Wire rules
    {"worked example: cmd_code as LengthDelimited", &reencode<UMtrToApp>, "0A 03 0A 01 00",
     "invalid wire type: LengthDelimited (expected Varint)", {{"MtrOtaResp", "cmd_code"}, {"UMtrToApp", "ota_resp"}}},
    {"payload followed by zero padding", &reencode<UAppToMtr>, "0A 02 08 01 00 00", "invalid tag value: 0", {}},
    {"first byte zero", &reencode<UMtrToApp>, "00", "invalid tag value: 0", {}},
    {"wire type 7", &reencode<UMtrToApp>, "0F", "invalid wire type value: 7", {}},
    {"wire type 6", &reencode<UMtrToApp>, "0E", "invalid wire type value: 6", {}},
    {"key 2^32", &reencode<UMtrToApp>, "80 80 80 80 10", "invalid key value: 4294967296", {}},
    {"length past the end", &reencode<UAppToMtr>, "0A 05 08 01", "buffer underflow",
     {{"UAppToMtr", "ota_operation_request"}}},
    {"truncated varint", &reencode<UAppToMainStd>, "58", "invalid varint", {{"UAppToMainStd", "message_id"}}},
    {"truncated varint 2", &reencode<UAppToMainStd>, "58 80", "invalid varint", {{"UAppToMainStd", "message_id"}}},
    {"11-byte varint", &reencode<UAppToMainStd>, "58 FF FF FF FF FF FF FF FF FF FF 01", "invalid varint",
     {{"UAppToMainStd", "message_id"}}},
    {"tenth varint byte above 1", &reencode<UAppToMainStd>, "58 FF FF FF FF FF FF FF FF FF 02", "invalid varint",
     {{"UAppToMainStd", "message_id"}}},
    {"truncated key", &reencode<UAppToMainStd>, "80", "invalid varint", {}},
    {"key error inside a nested message", &reencode<UMtrToApp>, "0A 01 00", "invalid tag value: 0",
     {{"UMtrToApp", "ota_resp"}}},
    {"skip error inside a nested message", &reencode<UMtrToApp>, "0A 01 4C", "unexpected end group tag",
     {{"UMtrToApp", "ota_resp"}}},
    {"top-level lone end group", &reencode<UMtrToApp>, "34", "unexpected end group tag", {}},
    {"top-level group closed by another number", &reencode<UMtrToApp>, "33 3C", "unexpected end group tag", {}},
    {"nested message ends beyond its length", &reencode<UAppToMtr>, "0A 02 12 02 08 01",
     "delimited length exceeded", {{"UAppToMtr", "ota_operation_request"}}},
    // Nested hand messages
    {"pulse_time as Varint", &reencode<UAppToMainStd>, "22 04 0A 02 10 01",
     "invalid wire type: Varint (expected ThirtyTwoBit)",
     {{"ClassifierParamStd", "pulse_time"}, {"TrainingParamStd", "classifier_param"},
      {"UAppToMainStd", "training_param_write"}}},
    {"BuildInfo project_name not UTF-8", &reencode<UMtrToApp>, "22 06 F2 07 03 12 01 FF",
     "invalid string value: data is not UTF-8 encoded",
     {{"BuildInfo", "project_name"}, {"FactoryResp", "build_info"}, {"UMtrToApp", "factory_resp"}}},
    {"LrParamStd float straddles the end of lr_param, input follows", &reencode<UAppToMainStd>,
     "22 07 32 03 0D 00 00 00 00", "delimited length exceeded",
     {{"TrainingParamStd", "lr_param"}, {"UAppToMainStd", "training_param_write"}}},
    {"LrParamStd float straddles the end of lr_param and of the input", &reencode<UAppToMainStd>,
     "22 05 32 03 0D 00 00", "buffer underflow",
     {{"LrParamStd", "class_1_intercept"}, {"TrainingParamStd", "lr_param"}, {"UAppToMainStd", "training_param_write"}}},
    {"SetPidCmd type as LengthDelimited", &reencode<UAppToMtr>, "2A 02 0A 00",
     "invalid wire type: LengthDelimited (expected Varint)", {{"SetPidCmd", "r#type"}, {"UAppToMtr", "set_pid_param_temp"}}},
    {"repeated SetPidCmd element", &reencode<UAppToMtr>, "22 04 2A 02 0A 00",
     "invalid wire type: LengthDelimited (expected Varint)",
     {{"SetPidCmd", "r#type"}, {"MtrFactoryOpReq", "set_pid_param_perm"}, {"UAppToMtr", "factory_req"}}},
    {"HandDefsVars battery_profile", &reencode<UMtrToApp>, "2A 06 2A 04 2A 02 08 80",
     "invalid varint", {{"BatProfile", "nominal_volt_mv"}, {"HandDefsVars", "battery_profile"},
                        {"HandInfoResp", "hand_defs_vars"}, {"UMtrToApp", "hand_info_resp"}}},
    // Main-board messages
    {"trigger_threshold as Varint", &reencode<UAppToMainStd>, "22 04 0A 02 08 01",
     "invalid wire type: Varint (expected ThirtyTwoBit)",
     {{"ClassifierParamStd", "trigger_threshold"}, {"TrainingParamStd", "classifier_param"},
      {"UAppToMainStd", "training_param_write"}}},
    {"ChannelData data past the input", &reencode<UMainToAppStd>, "12 05 2A 03 0A 05 01", "buffer underflow",
     {{"ChannelData", "data"}, {"EmgData", "channel_data"}, {"UMainToAppStd", "emg_data"}}},
    {"MainInfoResp device_name FF FE", &reencode<UMainToAppStd>, "32 04 0A 02 FF FE",
     "invalid string value: data is not UTF-8 encoded",
     {{"MainInfoResp", "device_name"}, {"UMainToAppStd", "mainboard_info"}}},
    {"MainFactoryOpReq operation_key not UTF-8", &reencode<UAppToMainStd>, "42 03 0A 01 C3",
     "invalid string value: data is not UTF-8 encoded",
     {{"MainFactoryOpReq", "operation_key"}, {"UAppToMainStd", "factory_req"}}},
    {"MainFactoryOpReq board_sn past the input", &reencode<UAppToMainStd>, "42 02 1A 05",
     "buffer underflow", {{"MainFactoryOpReq", "board_sn"}, {"UAppToMainStd", "factory_req"}}},
    {"emg_config as Varint", &reencode<UAppToMainStd>, "30 01", "invalid wire type: Varint (expected LengthDelimited)",
     {{"UAppToMainStd", "emg_config"}}},
    // Motor-board messages
    {"FirmwareData data past the payload", &reencode<UAppToMtr>, "0A 05 12 03 12 09 AA", "buffer underflow",
     {{"FirmwareData", "data"}, {"OtaOpReq", "firmware_data"}, {"UAppToMtr", "ota_operation_request"}}},
    {"bat_volt as Varint", &reencode<UMtrToMain>, "22 02 08 01", "invalid wire type: Varint (expected ThirtyTwoBit)",
     {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
    {"oneof member with the wrong wire type", &reencode<UMtrToApp>, "0A 07 1A 05 0D 00 00 00 00",
     "invalid wire type: ThirtyTwoBit (expected Varint)",
     {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
    {"packed element past the run", &reencode<UMtrToMain>, "42 04 32 01 80 01", "delimited length exceeded",
     {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
    {"packed element past the input", &reencode<UMtrToMain>, "42 03 32 01 80", "invalid varint",
     {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
    {"packed run past the input", &reencode<UMtrToMain>, "42 02 32 05", "buffer underflow",
     {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
    {"repeated enum as ThirtyTwoBit", &reencode<UMtrToMain>, "42 05 35 00 00 00 00",
     "invalid wire type: ThirtyTwoBit (expected Varint)",
     {{"MtrMovementResp", "motor_movement"}, {"UMtrToMain", "movement_resp"}}},
    {"repeated message element as Varint", &reencode<UMtrToMain>, "12 02 08 01",
     "invalid wire type: Varint (expected LengthDelimited)",
     {{"MtrFeedback", "current_finger_status"}, {"UMtrToMain", "motor_feedback"}}},
    {"bytes as Varint", &reencode<UAppToMtr>, "0A 04 12 02 10 01", "invalid wire type: Varint (expected LengthDelimited)",
     {{"FirmwareData", "data"}, {"OtaOpReq", "firmware_data"}, {"UAppToMtr", "ota_operation_request"}}},
    {"uint64 as SixtyFourBit", &reencode<UMtrToApp>, "22 0C F2 07 09 09 00 00 00 00 00 00 00 00",
     "invalid wire type: SixtyFourBit (expected Varint)",
     {{"BuildInfo", "timestamp"}, {"FactoryResp", "build_info"}, {"UMtrToApp", "factory_resp"}}},
    {"nested DeprecatedDevInfoFeedback.BuildInfo", &reencode<UMtrToApp>, "1A 04 0A 02 30 80",
     "invalid varint",
     {{"BuildInfo", "build_tag"}, {"DeprecatedDevInfoFeedback", "build_info"}, {"UMtrToApp", "device_info_feedback"}}},
};
// clang-format on

TEST(GeneratedOrvik, DecodeFailureVectors) {
  for (const auto& c : kFailureCases) {
    auto out = c.reencode(hex(c.input));
    // The decoded bytes are printed only when decoding wrongly succeeded, which is the one case
    // where dereferencing the result is valid.
    ASSERT_FALSE(out.has_value()) << c.name << ": decoded to " << to_hex(*out);
    EXPECT_EQ(out.error().description(), c.description) << c.name;
    // Comparing the rendered text checks entries and their order in one step and shows both paths
    // on a mismatch.
    EXPECT_EQ(stack_text(out.error().stack()), stack_text(c.stack)) << c.name;
  }
}

TEST(GeneratedOrvik, DecodeErrorDebugTextOfWorkedExample) {
  // ota_resp is three bytes long, and its first key 0A says field 1 has a length, while cmd_code
  // is a varint. That gives one error with two stack entries.
  auto m = UMtrToApp::decode(hex("0A 03 0A 01 00"));
  ASSERT_FALSE(m.has_value());
  // The raw strings need the delimiter x because the expected text itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(m.error().debug_text(),
            R"x(DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", )x"
            R"x(stack: [("MtrOtaResp", "cmd_code"), ("UMtrToApp", "ota_resp")] })x");
}

// --- the nesting budget ---------------------------------------------------------------------

Bytes groups(std::uint8_t field_key_base, int depth) {
  // field N StartGroup = N*8+3, EndGroup = N*8+4
  Bytes b(static_cast<std::size_t>(depth), static_cast<std::uint8_t>(field_key_base + 3));
  // All start tags come first and then as many end tags, so the groups nest instead of following
  // each other: base 72 with depth 2 gives 4B 4B 4C 4C. The base is the field number times 8, and
  // the keys fit in one byte only up to field 15, where 120 + 4 is still below 128.
  b.insert(b.end(), static_cast<std::size_t>(depth), static_cast<std::uint8_t>(field_key_base + 4));
  return b;
}

TEST(GeneratedOrvik, GroupsBoundedByTheBudget) {
  // Top level: budget 100, so 100 nested groups of an unknown field are skipped, 101 are not.
  EXPECT_TRUE(UMtrToApp::decode(groups(9 * 8, 100)).has_value());
  // One level more than the budget must fail with an error instead of recursing further, however
  // well formed the groups are.
  auto too_deep = UMtrToApp::decode(groups(9 * 8, 101));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().description(), "recursion limit reached");
  // The group belongs to an unknown field at top level, so there is no known field to name in the
  // stack.
  EXPECT_TRUE(too_deep.error().stack().empty());

  // Inside ota_resp the budget is 99.
  auto nested = [](int depth) {
    // Wraps the groups in an ota_resp field, so that one level of the budget is already used when
    // they are reached.
    Bytes inner = groups(9 * 8, depth);
    std::uint8_t len[10];
    // The length does not fit in one byte: 99 groups make 198 bytes, which encode as C6 01. Ten
    // bytes hold any 64-bit varint, and the returned pointer marks the end of what was written.
    const std::uint8_t* len_end = wire::write_varint(len, inner.size());
    Bytes b;
    b.push_back(0x0A);
    for (const std::uint8_t* p = len; p != len_end; ++p) b.push_back(*p);
    for (const std::uint8_t x : inner) b.push_back(x);
    return b;
  };
  // Entering ota_resp takes one of the 100 levels, so 99 nested groups still pass and 100 do not,
  // although 100 pass at top level.
  EXPECT_TRUE(UMtrToApp::decode(nested(99)).has_value());
  auto fails = UMtrToApp::decode(nested(100));
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().description(), "recursion limit reached");
  EXPECT_EQ(stack_text(fails.error().stack()), "(UMtrToApp, ota_resp)");
}

TEST(GeneratedOrvik, MergeAtAGivenBudget) {
  UAppToMtr m;
  // The second argument is the nesting budget. With 0, even one nested message is refused, and the
  // stack names the field that would have been entered.
  auto r0 = m.merge(hex("0A 02 08 01"), 0);
  ASSERT_FALSE(r0.has_value());
  EXPECT_EQ(r0.error().description(), "recursion limit reached");
  EXPECT_EQ(stack_text(r0.error().stack()), "(UAppToMtr, ota_operation_request)");

  UAppToMtr m1;
  // A budget of 1 covers exactly one nested message. The scalar inside it uses no further level.
  EXPECT_TRUE(m1.merge(hex("0A 02 08 01"), 1).has_value());
  // Here firmware_data (12 02) sits inside ota_operation_request, so a second level is needed. It
  // is refused on entry: the stack ends at the firmware_data field and has no entry from within
  // FirmwareData.
  auto r1 = m1.merge(hex("0A 04 12 02 08 01"), 1);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().description(), "recursion limit reached");
  EXPECT_EQ(stack_text(r1.error().stack()), "(OtaOpReq, firmware_data)(UAppToMtr, ota_operation_request)");

  // Skipping at budget 0 fails too.
  UAppToMtr m2;
  // 30 01 is field 6 as a varint and nests nothing, yet it is refused at budget 0 just like a
  // nested message.
  auto r2 = m2.merge(hex("30 01"), 0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().description(), "recursion limit reached");

  // merge adds to what the message holds.
  UAppToMtr m3;
  // Without a budget argument the default applies. The two merges set different fields, and the
  // encoding below must show both, so the second call may not reset the message first.
  ASSERT_TRUE(m3.merge(hex("0A 02 08 01")).has_value());
  ASSERT_TRUE(m3.merge(hex("1A 00")).has_value());
  EXPECT_EQ(to_hex(m3.encode()), "0A 02 08 01 1A 00");
}

// --- decoded values -------------------------------------------------------------------------

Bytes bytes_of(std::initializer_list<int> values) {
  // Lets expected bytes be written as plain integers in a braced list. A value outside 0 to 255
  // would be cut to its low eight bits.
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

TEST(GeneratedOrvik, DecodedValues) {
  {
    // Field 1 of HandConfig (08 05) is skipped and must not end up in another member; 18 07 sets
    // gesture_to_locked, and the member that was not sent keeps its default 0.
    auto m = UMainToAppStd::decode(hex("4A 04 08 05 18 07"));
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->hand_config.has_value());
    EXPECT_EQ(m->hand_config->gesture_to_locked, 7);
    EXPECT_EQ(m->hand_config->locked_to_status_before, 0);
  }
  {
    // Both messages read as "not requested", but only one contains dev_info_req. The difference
    // lies in the optional's presence alone, so the inequality below holds only if comparison
    // takes presence into account.
    auto absent = UAppToMainStd::decode({});
    auto present = UAppToMainStd::decode(hex("0A 00"));
    ASSERT_TRUE(absent.has_value() && present.has_value());
    EXPECT_FALSE(absent->dev_info_req.has_value());
    EXPECT_EQ(absent->message_id, 0u);
    ASSERT_TRUE(present->dev_info_req.has_value());
    EXPECT_FALSE(present->dev_info_req->req);
    EXPECT_NE(*absent, *present);
  }
  {
    // The two members of the oneof arrive one after the other, first the offset 4096 (08 80 20)
    // and then error code 3 (10 03). The later one replaces the earlier one.
    auto m = UMtrToApp::decode(hex("0A 07 1A 05 08 80 20 10 03"));
    ASSERT_TRUE(m.has_value());
    const auto& extra = m->ota_resp->cmd_extra_info->extra;
    EXPECT_EQ(extra.which(), ExtraInfo::Extra::Case::kFirmwareInfoErrcode);
    // The if_ accessors return null for a member that is not the current one, which is why the
    // pointer below is asserted before it is dereferenced.
    EXPECT_EQ(extra.if_next_offset_expected(), nullptr);
    ASSERT_NE(extra.if_firmware_info_errcode(), nullptr);
    EXPECT_EQ(*extra.if_firmware_info_errcode(), FwInfoErrcode::FwCrc);
  }
  {
    // The same wire situation, a field sent twice, has two results: expected_finger_status is
    // singular, so positions from the first copy and speeds from the second are merged, while
    // current_finger_status is repeated and gains one element for each 0A 00.
    auto m = UMtrToMain::decode(hex("12 0E 22 03 0A 01 01 22 03 12 01 02 0A 00 0A 00"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->motor_feedback->current_finger_status.size(), 2u);
    EXPECT_EQ(m->motor_feedback->expected_finger_status->positions, bytes_of({1}));
    EXPECT_EQ(m->motor_feedback->expected_finger_status->speeds, bytes_of({2}));
  }
  {
    auto m = UMtrToMain::decode(hex("42 04 30 00 30 03"));
    ASSERT_TRUE(m.has_value());
    // The extra parentheses around the vector are needed because braces do not shield a comma from
    // the preprocessor; without them the macro would see three arguments.
    EXPECT_EQ(m->movement_resp->motor_movement, (std::vector{MotorMovement::Idle, MotorMovement::Stall}));
  }
  {
    auto m = UAppToMtr::decode(hex("22 06 F0 07 01 F8 07 05"));
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->factory_req->get_build_info);
    EXPECT_EQ(m->factory_req->set_debug_level, 5u);
  }
  {
    auto m = UMtrToApp::decode(hex("22 0E F2 07 0B 08 FF FF FF FF FF FF FF FF FF 01"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->factory_resp->build_info->timestamp, ~std::uint64_t{0});
  }
  {
    // 0x15 is 21, a number the enum does not define. It is kept as received and not replaced by a
    // default, so a caller must use is_defined() before relying on a named value.
    auto m = UMtrToMain::decode(hex("0A 04 0A 02 10 15"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(static_cast<int>(m->imu_data->acc_data->sample_rate), 21);
    EXPECT_FALSE(is_defined(m->imu_data->acc_data->sample_rate));
  }
  {
    auto m = UAppToMtr::decode(hex("0A 02 08 04"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(static_cast<int>(m->ota_operation_request->cmd_code), 4);
    EXPECT_EQ(debug_name(m->ota_operation_request->cmd_code), std::nullopt);
  }
  {
    // emg_data comes twice, so the copies are merged and the later sample_rate wins: 127 first,
    // then 7.
    auto m = UMainToAppStd::decode(hex("12 02 10 7F 12 02 10 07"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->emg_data->sample_rate, static_cast<EmgSr>(7));
  }
  {
    // A string holding NUL and non-ASCII text is kept byte for byte.
    auto m = UMtrToApp::decode(hex("12 05 22 03 00 C3 A9"));
    ASSERT_TRUE(m.has_value());
    // The length 3 is given explicitly because the text begins with NUL, and a constructor that
    // looks for the end of the string would stop there and give an empty one.
    EXPECT_EQ(m->sys_log->message, std::string("\0\xC3\xA9", 3));
  }
}

// --- enums ----------------------------------------------------------------------------------

TEST(GeneratedOrvik, EnumLookups) {
  // proto_name gives the spelling of the protocol definition and debug_name the identifier used in
  // code. Both return an optional, which is empty for a number without a name.
  EXPECT_EQ(proto_name(OtaCmd::OtacmdSysReboot), "OTACMD_SYS_REBOOT");
  EXPECT_EQ(debug_name(OtaCmd::OtacmdSysReboot), "OtacmdSysReboot");
  EXPECT_EQ(static_cast<int>(OtaCmd::OtacmdSysReboot), 7);
  // These values lie in the gaps around the defined commands, or below zero. A lookup that used
  // the number as an index, or only checked an upper bound, would fail here.
  for (int undefined : {4, 5, 6, 8, -1}) {
    EXPECT_FALSE(is_defined(static_cast<OtaCmd>(undefined)));
    EXPECT_EQ(proto_name(static_cast<OtaCmd>(undefined)), std::nullopt);
  }
  EXPECT_EQ(debug_name(static_cast<AccSr>(17)), std::nullopt);
  // The numbers can be far apart: 3 has no name while 16383 does, so a range check cannot stand in
  // for a lookup.
  EXPECT_EQ(debug_name(static_cast<MotorSampleRate>(3)), std::nullopt);
  EXPECT_EQ(debug_name(static_cast<MotorSampleRate>(16383)), "RateOff");
  EXPECT_EQ(debug_name(MotorSampleRate::UponEvent), "UponEvent");
  EXPECT_EQ(debug_name(static_cast<EmgSr>(127)), "EmgPowerDown");
  EXPECT_EQ(proto_name(EmgSr::Unused), "EMG_SR_UNUSED");
  EXPECT_EQ(debug_name(EmgSr::Unused), "Unused");
  EXPECT_EQ(debug_name(MainPlatform::RpiL), "RpiL");
  EXPECT_EQ(proto_name(MainPlatform::RpiL), "MAIN_PLATFORM_RPI_L");
  // One name cannot be derived from the other by changing case alone: the underscore in BLINK0_5HZ
  // disappears in Blink05hz, and the LED_MODE_ prefix is dropped. Hence both are stored and
  // checked.
  EXPECT_EQ(debug_name(LedModeCode::Blink05hz), "Blink05hz");
  EXPECT_EQ(proto_name(LedModeCode::Blink05hz), "LED_MODE_BLINK0_5HZ");
  EXPECT_EQ(debug_name(AccSr::AccSr125), "AccSr125");
  EXPECT_EQ(proto_name(AccSr::AccSr125), "ACC_SR_12_5");
  EXPECT_EQ(debug_name(ImuSubscribe::D6d), "D6d");
  EXPECT_EQ(debug_name(FingerFaultStatus::NoFaultDetected), "NoFaultDetected");
  EXPECT_EQ(debug_name(ConfigResult::Success), "Success");
  EXPECT_EQ(debug_name(TransferError::ErrorUnknown), "ErrorUnknown");
  EXPECT_EQ(debug_name(ModelCommand::AddModel), "AddModel");
  // The argument's value is irrelevant; its type selects which enum's table is returned.
  EXPECT_EQ(enum_values(OtaCmdStatus{}).size(), 16u);
  // There are 16 entries but the last has number 127, so an entry's position in the table is not
  // its number.
  EXPECT_EQ(enum_values(OtaCmdStatus{}).back().number, 127);
  // The nested enums of DeprecatedDevInfoFeedback are types of their own.
  EXPECT_EQ(proto_name(DeprecatedDevInfoFeedback::HandType::NotDefined), "NOT_DEFINED");
  EXPECT_EQ(proto_name(HandType::HandtypeUnused), "HANDTYPE_UNUSED");
  EXPECT_EQ(debug_name(DeprecatedDevInfoFeedback::FaultStatus::NoFault), "NoFault");
  // As static assertions these also prove that is_defined can be evaluated at compile time.
  static_assert(is_defined(LedColorCode::Rgb));
  static_assert(!is_defined(static_cast<LedColorCode>(8)));
}

TEST(GeneratedOrvik, SameNamedTypesAreDistinct) {
  // A nested message that shares a name with a top-level one must not be an alias of it, since the
  // two have their own fields and enums. A violation stops the build instead of failing at run
  // time.
  static_assert(!std::is_same_v<BuildInfo, DeprecatedDevInfoFeedback::BuildInfo>);
  static_assert(!std::is_same_v<FingerFault, DeprecatedDevInfoFeedback::FingerFault>);
  static_assert(!std::is_same_v<decltype(FingerFault::finger_fault_status),
                                decltype(DeprecatedDevInfoFeedback::FingerFault::finger_fault_status)>);
  // kName holds only the short name, so error stacks show "BuildInfo" for either type. The
  // enclosing message is visible only in kFullName.
  EXPECT_EQ(BuildInfo::kName, "BuildInfo");
  EXPECT_EQ(DeprecatedDevInfoFeedback::BuildInfo::kName, "BuildInfo");
  EXPECT_EQ(FingerFault::kName, "FingerFault");
  EXPECT_EQ(DeprecatedDevInfoFeedback::FingerFault::kName, "FingerFault");
  EXPECT_EQ(DeprecatedDevInfoFeedback::BuildInfo::kFullName, "orvik_proto.DeprecatedDevInfoFeedback.BuildInfo");
}

// --- value semantics ------------------------------------------------------------------------

TEST(GeneratedOrvik, CloneIsDeep) {
  UMtrToMain a;
  a.motor_feedback.emplace().current_finger_status.emplace_back().positions = {1, 2};
  // The change below is made two levels down, in a vector inside a list element. A copy that
  // shared any of these levels would change the original as well.
  UMtrToMain b = a.clone();
  EXPECT_EQ(a, b);
  b.motor_feedback->current_finger_status[0].positions.push_back(3);
  EXPECT_NE(a, b);
  // The inequality above could also hold if the original had been altered in some other way, so
  // its content is checked directly.
  EXPECT_EQ(a.motor_feedback->current_finger_status[0].positions, bytes_of({1, 2}));
}

TEST(GeneratedOrvik, EqualityOfFloats) {
  // This equality differs from the built-in float comparison for NaN, which is never equal to
  // itself. Messages with NaN must compare equal, or their round-trip checks would fail after a
  // correct decode.
  BatVoltResp a, b;
  a.bat_volt = kNaN;
  b.bat_volt = kNaN;
  EXPECT_EQ(a, b);
  // Negative zero is dropped on encoding and decodes as 0.0, so the two must be equal for the
  // round trip to hold. Comparing raw bits would break this.
  a.bat_volt = -0.0f;
  b.bat_volt = 0.0f;
  EXPECT_EQ(a, b);
  b.bat_volt = 1.0f;
  EXPECT_NE(a, b);
}

TEST(GeneratedOrvik, EncodeAppend) {
  UAppToMtr m;
  m.ota_operation_request.emplace().cmd_code = OtaCmd::OtacmdEnterOta;
  // The byte already in the buffer must survive in front of the message, since appending may
  // neither clear nor overwrite the caller's data.
  Bytes out = {0xEE};
  m.encode_append(out);
  EXPECT_EQ(to_hex(out), "EE 0A 02 08 01");
}

// An encoding keeps the sizes of nested messages and long packed runs while it measures the
// message and reads them back while it writes: the bytes must be those of a plain measure-then-
// write pass, with runs short and long, messages empty and nested, in every order.
TEST(GeneratedOrvik, EncodingsReadBackWhatTheyMeasured) {
  // Covers an empty list, a single element, the neighbours 15 and 16, and a long run. The four
  // lists in each message have count, count + 17, count + 34 and count + 51 elements.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{300}}) {
    UMainToAppPrem m;
    auto& resp = m.gesture_cfg_resp.emplace();
    for (std::size_t g = 0; g < 4; ++g) {
      auto& gesture = resp.gestures.emplace_back();
      // Lists of different lengths, so that a size read back in the wrong place shows.
      for (std::size_t i = 0; i < count + g * 17; ++i) {
        // Mixes varint widths: the values go 0, 1000, 2000, -3, 4000 and so on, taking one, two or
        // ten bytes and more sizes for larger numbers, so a run's byte length cannot be guessed
        // from its element count. The negative branch passes through an unsigned type and the
        // outer cast restores its sign.
        gesture.gesture.push_back(static_cast<std::int32_t>(i % 3 == 0 ? -static_cast<int>(i) : i * 1000));
      }
    }
    // An empty nested message beside the lists adds a size of zero, which must also be read back
    // in its proper turn.
    m.imu_data.emplace();
    const std::string name = std::to_string(count) + " values in the first list";
    // encode_raw receives only a pointer and no limit, so the buffer must be sized by
    // encoded_len() first.
    Bytes plain(m.encoded_len());
    // The returned pointer must be exactly the end of the buffer. A different position means that
    // measuring and writing disagree, and then comparing the bytes would have no value.
    ASSERT_EQ(m.encode_raw(plain.data()), plain.data() + plain.size()) << name;
    EXPECT_EQ(m.encode(), plain) << name;
    Bytes appended = {0xEE};
    m.encode_append(appended);
    // The first byte is the one placed there beforehand; the rest must match the plain pass, so
    // starting at an offset in the buffer may not influence the sizes.
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), plain) << name;
    // Agreement between the encoders does not prove that the bytes are right, so they are also
    // decoded and compared with the original message.
    auto back = UMainToAppPrem::decode(plain);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_TRUE(*back == m) << name;
  }
}

TEST(GeneratedOrvik, RootMessages) {
  std::vector<std::string_view> roots;
  visit_root_message_types([&](auto type) { roots.push_back(decltype(type)::type::kName); });
  // Sorting makes the test independent of the order in which the types are visited.
  std::sort(roots.begin(), roots.end());
  // The whole list is compared, so a root message that is missing, added or visited twice fails
  // the test.
  EXPECT_EQ(roots, (std::vector<std::string_view>{"UAppToMainPrem", "UAppToMainStd", "UAppToMtr", "UMainToAppPrem",
                                                  "UMainToAppStd", "UMainToMtr", "UMtrToApp", "UMtrToMain"}));
}

}  // namespace
}  // namespace vexa::orvik_proto
