// The two text forms of messages: one JSON writer and one debug writer that all generated code calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vexa::wire {

// ---------------------------------------------------------------------------------------------
// Pieces shared by both forms and by tests.

// The shortest decimal digits that read back as `value` (finite, nonzero), and the position of
// the decimal point counted from the first digit: value = 0.<digits> * 10^point.
struct ShortestDigits {
  char digits[12];  // at most 9 significant digits for a float
  int count = 0;
  int point = 0;
};
ShortestDigits shortest_digits(float value) noexcept;

// A float as the JSON writes it: "null" for NaN and the infinities.
void append_json_float(std::string& out, float value);
// A float as the debug text writes it: "NaN", "inf", "-inf", exponent form at the extremes.
void append_debug_float(std::string& out, float value);

// Standard base64 (A-Z a-z 0-9 + /) with '=' padding, no line breaks.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// A JSON string literal: quotes, the escapes of control characters, quote and backslash;
// every other byte (slash, 0x7F, UTF-8 sequences) unchanged.
void append_json_string(std::string& out, std::string_view text);

// A debug string literal: quotes, \" \\ \t \r \n \0, and \u{hex} for every character that is
// not printable or is a grapheme extender. Bytes that are not UTF-8 are written as \x{hh}.
void append_debug_string(std::string& out, std::string_view text);

// True for a code point that the debug text writes as \u{hex}.
bool debug_escapes(char32_t code_point) noexcept;

// The only JSON failure: an enum number its enum does not declare.
[[nodiscard]] Error invalid_variant(std::int32_t number);

// ---------------------------------------------------------------------------------------------
// JSON

// Writes one compact JSON text into the caller's buffer. Objects and arrays track whether a
// member has been written so that the generated code only names keys and values.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  void begin_object() {
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  // `quoted_key` is the key already written as a JSON string followed by ':' ("\"seqNum\":").
  void key(std::string_view quoted_key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += quoted_key;
  }
  void begin_array() {
    out_ += '[';
    first_ = true;
  }
  void end_array() {
    out_ += ']';
    first_ = false;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void uint32(std::uint32_t v);
  void int32(std::int32_t v);
  void uint64(std::uint64_t v);  // as a JSON string
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void float32(float v) { append_json_float(out_, v); }
  void string(std::string_view v) { append_json_string(out_, v); }
  void bytes(std::span<const std::uint8_t> v);
  // An enum name: upper-case letters, digits and '_' only, so it needs no escapes.
  void name(std::string_view v) {
    out_ += '"';
    out_ += v;
    out_ += '"';
  }

  // Records the failure that stops the writing; the generated code then returns false.
  bool fail(Error error) {
    error_ = std::move(error);
    return false;
  }
  bool fail_variant(std::int32_t number) { return fail(invalid_variant(number)); }
  [[nodiscard]] Result<void> result(bool ok) {
    if (ok) return {};
    return std::unexpected(std::move(error_));
  }

  [[nodiscard]] std::string& buffer() noexcept { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
  Error error_;
};

// ---------------------------------------------------------------------------------------------
// Debug text

struct DebugOptions {
  bool pretty = false;     // multi-line, four spaces per level
  bool hex_lower = false;  // integers and unnamed enum numbers in lower-case hexadecimal
  bool hex_upper = false;  // the same in upper case; looked at only without hex_lower
};

// Writes one debug text. The nesting depth is kept here so that nested writers need not know
// it: in the pretty form every line a value produces moves four spaces in per level.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, DebugOptions options = {}) noexcept : out_(out), options_(options) {}

  // Name { label: value, ... }
  void begin_message(std::string_view name) {
    out_ += name;
    first_ = true;
  }
  void field(std::string_view label);
  void end_message();

  // None / Some(value); oneof members: Some(Member(value)).
  void none() { out_ += "None"; }
  void begin_wrap(std::string_view name);  // "Some", a oneof member's name
  void end_wrap();

  // [a, b, ...]; "[]" when empty.
  void begin_list() {
    out_ += '[';
    first_ = true;
  }
  void element();
  void end_list();

  void uint32(std::uint32_t v);
  void int32(std::int32_t v);
  void uint64(std::uint64_t v);
  void byte(std::uint8_t v);
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void float32(float v) { append_debug_float(out_, v); }
  void string(std::string_view v) { append_debug_string(out_, v); }
  void bytes(std::span<const std::uint8_t> v);
  // The debug name of a named number, otherwise the number as a signed 32-bit integer.
  void enumeration(std::int32_t number, std::optional<std::string_view> debug_name);
  // ("first", "second"), the pairs of a decode error's stack.
  void pair(std::string_view first, std::string_view second);

  [[nodiscard]] const DebugOptions& options() const noexcept { return options_; }
  [[nodiscard]] std::string& buffer() noexcept { return out_; }

 private:
  void newline_indent(int depth);
  void hex(std::uint64_t v);

  std::string& out_;
  DebugOptions options_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace vexa::wire
