/*
 * Renders a parser or decode error as text by visiting the variant with a writer that appends to
 * the caller's string. Text already in that string stays in front, so an error can be written into
 * a longer message; debug_text starts from an empty string instead.
 */
#include "proto/proto_error.hpp"

#include <string_view>

#include "utils/enum_table.hpp"

namespace vexa::proto {

namespace {

// The visitor has one overload per alternative and no catch-all, so a new alternative in
// ProtoError does not compile until it gets its own text here. It holds the output by reference
// and must not outlive it.
struct Writer {
  std::string& out;

  void open(std::string_view name) {
    out.append(name);
    out.push_back('(');
  }
  void arg(MsgType type) { out.append(enum_name(type)); }
  // Goes through to_string so that module 5 is written as the digit 5; appending the byte itself
  // would add a control character.
  void arg(std::uint8_t byte) { out.append(std::to_string(byte)); }
  void next() { out.append(", "); }
  void close() { out.push_back(')'); }

  void operator()(const UnknownProtoType& e) {
    open("UnknownProtoType");
    arg(e.type);
    close();
  }
  void operator()(const UnsupportedHeaderVersion& e) { two("UnsupportedHeaderVersion", e.type, e.version); }
  void operator()(const UnsupportedPayloadVersion& e) { two("UnsupportedPayloadVersion", e.type, e.version); }
  void operator()(const InvalidSourceModule& e) { two("InvalidSourceModule", e.type, e.module); }
  void operator()(const InvalidDestinationModule& e) { two("InvalidDestinationModule", e.type, e.module); }
  void operator()(const InvalidModule& e) {
    two("InvalidModule", e.type, e.source);
    // two() has already closed the parenthesis, so it is taken off again to make room for a third
    // argument: "InvalidModule(Orvik, 5)" becomes "InvalidModule(Orvik, 5, 1)".
    out.pop_back();
    next();
    arg(e.destination);
    close();
  }
  void operator()(const DecodingError& e) {
    open("DecodingError");
    e.error.append_debug_text(out);
    close();
  }
  // The writer's message as a quoted text, the way a one-text error's debug form shows it.
  void operator()(const JsonError& e) {
    open("JsonError");
    out.push_back('"');
    for (char c : e.message) {
      // Only quotes and backslashes are escaped, so a"b is shown as "a\"b"; a line break passes
      // through as it is.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    close();
  }

  void two(std::string_view name, MsgType type, std::uint8_t byte) {
    open(name);
    arg(type);
    next();
    arg(byte);
    close();
  }
};

}  // namespace

void append_debug_text(std::string& out, const ProtoError& error) { std::visit(Writer{out}, error); }

std::string debug_text(const ProtoError& error) {
  std::string out;
  append_debug_text(out, error);
  return out;
}

}  // namespace vexa::proto
