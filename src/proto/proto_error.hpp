// The error of the frame parser and of the decode dispatches, with its debug text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "proto/enums.hpp"
#include "wire/wire.hpp"

namespace vexa::proto {

// A verified frame of a family that is not decoded.
struct UnknownProtoType {
  MsgType type;
  friend bool operator==(const UnknownProtoType&, const UnknownProtoType&) = default;
};
struct UnsupportedHeaderVersion {
  MsgType type;
  std::uint8_t version;
  friend bool operator==(const UnsupportedHeaderVersion&, const UnsupportedHeaderVersion&) = default;
};
// Vocabulary only: nothing produces it.
struct UnsupportedPayloadVersion {
  MsgType type;
  std::uint8_t version;
  friend bool operator==(const UnsupportedPayloadVersion&, const UnsupportedPayloadVersion&) = default;
};
// Vocabulary only: nothing produces it.
struct InvalidSourceModule {
  MsgType type;
  std::uint8_t module;
  friend bool operator==(const InvalidSourceModule&, const InvalidSourceModule&) = default;
};
struct InvalidDestinationModule {
  MsgType type;
  std::uint8_t module;
  friend bool operator==(const InvalidDestinationModule&, const InvalidDestinationModule&) = default;
};
struct InvalidModule {
  MsgType type;
  std::uint8_t source;
  std::uint8_t destination;
  friend bool operator==(const InvalidModule&, const InvalidModule&) = default;
};
struct DecodingError {
  wire::DecodeError error;
  friend bool operator==(const DecodingError&, const DecodingError&) = default;
};
// The JSON writer's refusal ("Invalid variant 15").
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

using ProtoError = std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion,
                                InvalidSourceModule, InvalidDestinationModule, InvalidModule, DecodingError, JsonError>;

// InvalidModule(Orvik, 5, 1), DecodingError(DecodeError { ... }), JsonError("Invalid variant 15").
void append_debug_text(std::string& out, const ProtoError& error);
std::string debug_text(const ProtoError& error);

}  // namespace vexa::proto
