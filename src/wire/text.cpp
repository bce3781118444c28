// The JSON and debug writers: float digits and layouts, string escapes, base64, integers.
#include "wire/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

namespace vexa::wire {

// ---------------------------------------------------------------------------------------------
// Floats

ShortestDigits shortest_digits(float value) noexcept {
  // std::to_chars without a precision gives the shortest digits that read back as the same
  // float (the closest of them on a tie); the scientific form makes them easy to take apart.
  char buf[32];
  // Taking the absolute value keeps a minus sign out of the buffer, so its first character is a
  // digit; the callers write the sign themselves. 1234.5f gives "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  for (; p != res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over along with the
  // 'e': "e+03" gives 3 and "e-05" gives -5.
  if (p != res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exponent);
  // Trailing zeros are never part of the shortest form, but keep the digits minimal anyway.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // The scientific form has one digit before its point and ShortestDigits has none, hence the one
  // more: 1234.5f has the digits 12345 and exponent 3, so point is 4, for 0.12345 * 10^4.
  d.point = exponent + 1;
  return d;
}

namespace {

// A long long holds every int32 and uint32 but not the upper half of uint64, so the uint64 writers
// convert their values on their own.
void append_int(std::string& out, long long v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Needs at least one digit. A lone digit gets no point: "1" with point 21 gives "1e20", while "15"
// with point -6 gives "1.5e-7".
void append_exponent_form(std::string& out, const ShortestDigits& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.digits + d.count);
  }
  out += 'e';
  append_int(out, d.point - 1);
}

// The digits with the point at d.point and at least one digit after it.
void append_decimal_form(std::string& out, const ShortestDigits& d) {
  // All digits lie before the point, and zeros fill the gap up to it: "12" with point 4 gives
  // "1200.0", and with point 2 "12.0".
  if (d.point >= d.count) {
    out.append(d.digits, d.digits + d.count);
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
    out += ".0";
  } else if (d.point > 0) {
    // Here the point falls strictly inside the digits, so neither side is empty: "12345" with
    // point 2 gives "12.345".
    out.append(d.digits, d.digits + d.point);
    out += '.';
    out.append(d.digits + d.point, d.digits + d.count);
  } else {
    // The value is below 1, and -point zeros come before the first digit: "5" with point -2 gives
    // "0.005".
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, d.digits + d.count);
  }
}

}  // namespace

void append_json_float(std::string& out, float value) {
  // JSON has no number for a NaN or an infinity, and the digit splitting below needs a finite
  // value.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  // Zero has to leave before shortest_digits, which expects a nonzero value. Its sign is already
  // written, so negative zero becomes "-0.0".
  if (value == 0.0f) {
    out += "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  // Plain decimals up to 13 integer digits and down to five zeros after the point.
  if (d.point <= 13 && d.point >= -5) {
    // At the limits, 1e12f has point 13 and gives "1000000000000.0" and 1e-6f has point -5 and
    // gives "0.000001"; 1e13f and 1e-7f fall outside and give "1e13" and "1e-7".
    append_decimal_form(out, d);
  } else {
    append_exponent_form(out, d);
  }
}

void append_debug_float(std::string& out, float value) {
  // Tested before the sign is written, so a NaN with its sign bit set still prints without a
  // minus.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  if (value == 0.0f) {
    out += "0.0";
    return;
  }
  const float magnitude = std::fabs(value);
  const ShortestDigits d = shortest_digits(value);
  // The limits differ from the JSON ones and go by magnitude: 1e-4f is still "0.0001" and 1e15f
  // "1000000000000000.0", but 1e-5f is "1e-5" and 1e16f "1e16".
  if (magnitude >= 1e16f || magnitude < 1e-4f) {
    append_exponent_form(out, d);
  } else {
    append_decimal_form(out, d);
  }
}

// ---------------------------------------------------------------------------------------------
// Byte strings and strings

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Every started group of three bytes takes four characters, so the division must come before the
  // multiplication: 4 bytes give (4 + 2) / 3 * 4 = 8. The code below fills exactly this space
  // through p.
  out.resize(start + (n + 2) / 3 * 4);
  char* p = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top; the first needs no mask
    // because v is below 2^24. 4D 61 6E becomes "TWFu".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[v >> 12 & 0x3F];
    *p++ = kAlphabet[v >> 6 & 0x3F];
    *p++ = kAlphabet[v & 0x3F];
  }
  if (n - i == 1) {
    // Eight bits need two characters, the second padded with four zero bits: 4D becomes "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[v >> 12 & 0x3F];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    // Sixteen bits need three characters, the third padded with two zero bits: 4D 61 becomes
    // "TWE=".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[v >> 12 & 0x3F];
    *p++ = kAlphabet[v >> 6 & 0x3F];
    *p++ = '=';
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // bytes copied in one append, the common case
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As an unsigned value, a byte of a UTF-8 sequence is 0x80 or more and passes the test below;
    // a signed char would look like a control character.
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    // Copies the plain bytes gathered since the last escape, then starts the next run after the
    // byte being escaped.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  // The last run has no escape after it to trigger its copy; a text without escapes is copied
  // whole here.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// Both ends belong to the range.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// debug_escapes searches this table by halves, so the ranges must be in ascending order and must
// not overlap.
constexpr CodePointRange kEscapedRanges[] = {
#include "wire/text_unicode.inc"
};

// One UTF-8 sequence at `i`: its code point and length, or length 0 when the bytes are not UTF-8.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) noexcept {
  // The caller must pass an `i` inside the text; only the bytes after this one are checked against
  // its end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
    cp = cp << 6 | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The other tests reject ED A0
  // 80, the surrogate 0xD800, and F4 90 80 80, which is 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The prefix brings the opening brace. Digits are collected lowest first and then written
// backwards, without leading zeros; the do loop gives zero its one digit.
void append_hex_braced(std::string& out, const char* prefix, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

bool debug_escapes(char32_t cp) noexcept {
  const auto* end = std::end(kEscapedRanges);
  // Finds the first range that starts after cp, so only the range before it can contain cp. With
  // ranges 5-8 and 12-20, 10 finds the second and is then compared with 8.
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                    [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kEscapedRanges) && cp <= (it - 1)->last;
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = next_code_point(text, i);
    if (len == 0) {
      // Only one byte is given up, and decoding resumes at the next: a text that ends in the cut
      // sequence E2 82 prints \x{e2}\x{82}.
      append_hex_braced(out, "\\x{", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (debug_escapes(cp)) {
          append_hex_braced(out, "\\u{", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
}

Error invalid_variant(std::int32_t number) {
  std::string text = "Invalid variant ";
  append_int(text, number);
  return Error(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// JsonWriter

void JsonWriter::uint32(std::uint32_t v) { append_int(out_, v); }
void JsonWriter::int32(std::int32_t v) { append_int(out_, v); }

// Converted here because append_int would turn values from 2^63 on into negative numbers.
void JsonWriter::uint64(std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_ += '"';
  out_.append(buf, res.ptr);
  out_ += '"';
}

// The base64 alphabet and its padding hold nothing that JSON escapes, so the text goes between the
// quotes as it is.
void JsonWriter::bytes(std::span<const std::uint8_t> v) {
  out_ += '"';
  append_base64(out_, v);
  out_ += '"';
}

// ---------------------------------------------------------------------------------------------
// DebugWriter

void DebugWriter::newline_indent(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth) * 4, ' ');
}

// The first field opens the brace, so a message without fields prints as its bare name.
void DebugWriter::field(std::string_view label) {
  if (options_.pretty) {
    if (first_) {
      out_ += " {";
      ++depth_;
    } else {
      out_ += ',';
    }
    newline_indent(depth_);
  } else {
    out_ += first_ ? " { " : ", ";
  }
  // One flag serves all levels: each begin that starts a list or message sets it, and each end
  // clears it, so the enclosing value goes on with a comma after a nested one.
  first_ = false;
  out_ += label;
  out_ += ": ";
}

void DebugWriter::end_message() {
  // The depth was raised by the first field, so it is lowered only if there was one.
  if (!first_) {
    if (options_.pretty) {
      out_ += ',';
      newline_indent(--depth_);
      out_ += '}';
    } else {
      out_ += " }";
    }
  }
  first_ = false;
}

// A wrap holds exactly one value, so it indents at once instead of waiting for a first element.
void DebugWriter::begin_wrap(std::string_view name) {
  out_ += name;
  out_ += '(';
  if (options_.pretty) newline_indent(++depth_);
}

void DebugWriter::end_wrap() {
  if (options_.pretty) {
    out_ += ',';
    newline_indent(--depth_);
  }
  out_ += ')';
  first_ = false;
}

// The bracket is already written by begin_list, so the first element adds only its line break and
// level in the pretty form, and nothing in the compact one.
void DebugWriter::element() {
  if (options_.pretty) {
    if (first_) {
      ++depth_;
    } else {
      out_ += ',';
    }
    newline_indent(depth_);
  } else if (!first_) {
    out_ += ", ";
  }
  first_ = false;
}

void DebugWriter::end_list() {
  // An empty list never raised the depth and stays "[]" in both forms.
  if (options_.pretty && !first_) {
    out_ += ',';
    newline_indent(--depth_);
  }
  out_ += ']';
  first_ = false;
}

void DebugWriter::hex(std::uint64_t v) {
  const bool upper = !options_.hex_lower;
  if (options_.pretty) out_ += "0x";
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  // std::to_chars writes lower-case letters, so they are raised afterwards; the "0x" prefix keeps
  // its small x.
  if (upper)
    std::transform(buf, res.ptr, buf, [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  out_.append(buf, res.ptr);
}

void DebugWriter::uint32(std::uint32_t v) {
  if (options_.hex_lower || options_.hex_upper) return hex(v);
  append_int(out_, v);
}

void DebugWriter::int32(std::int32_t v) {
  // Going through uint32 keeps a negative number at 32 bits: -1 prints as ffffffff, not as sixteen
  // digits.
  if (options_.hex_lower || options_.hex_upper) return hex(static_cast<std::uint32_t>(v));
  append_int(out_, v);
}

void DebugWriter::uint64(std::uint64_t v) {
  if (options_.hex_lower || options_.hex_upper) return hex(v);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void DebugWriter::byte(std::uint8_t v) {
  if (options_.hex_lower || options_.hex_upper) return hex(v);
  append_int(out_, v);
}

// Prints a list of numbers rather than a string; each goes through byte(), so the hexadecimal
// options apply.
void DebugWriter::bytes(std::span<const std::uint8_t> v) {
  begin_list();
  for (const std::uint8_t b : v) {
    element();
    byte(b);
  }
  end_list();
}

void DebugWriter::enumeration(std::int32_t number, std::optional<std::string_view> debug_name) {
  if (debug_name) {
    out_ += *debug_name;
  } else {
    int32(number);
  }
}

// Stays on one line in the pretty form too, since it adds no line breaks of its own.
void DebugWriter::pair(std::string_view first, std::string_view second) {
  out_ += '(';
  append_debug_string(out_, first);
  out_ += ", ";
  append_debug_string(out_, second);
  out_ += ')';
}

}  // namespace vexa::wire
