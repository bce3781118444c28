/*
 * Turns requests into Modbus RTU byte frames and reply frames back into register values, an
 * exception code or a client error. A request built by one of the factories is serialised field by
 * field, and its CRC is computed last over everything before it. The size functions tell how many
 * bytes a frame takes, so a reply's end can be found from its first three bytes. Decoding checks
 * the complete frame against the same request and slave id that were encoded. Nothing is kept
 * between calls.
 */
#include "modbus/rtu_frame.hpp"

#include <cstdio>

#include "utils/crc.hpp"

namespace vexa::modbus {

namespace {

// Set on the function byte of an exception reply: a refused function 0x03 comes back as 0x83.
constexpr std::uint8_t kExceptionFlag = 0x80;

std::string hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string hex8(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// Register fields go out high byte first, so 0x1234 is appended as 0x12, 0x34. The CRC is the
// exception and is not written through here.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Does no bounds check: the caller must have made sure that `at + 1` lies inside the frame.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

Request Request::read_holding(std::uint16_t address, std::uint16_t count) {
  return Request{FunctionCode::ReadHoldingRegisters, address, count, {}};
}

Request Request::read_input(std::uint16_t address, std::uint16_t count) {
  return Request{FunctionCode::ReadInputRegisters, address, count, {}};
}

// The value travels in `values`; the count of 1 is not put into the frame for this function.
Request Request::write_single(std::uint16_t address, std::uint16_t value) {
  return Request{FunctionCode::WriteSingleRegister, address, 1, {value}};
}

Request Request::write_multiple(std::uint16_t address, std::vector<std::uint16_t> values) {
  // The size is read before the move below hands the list over to the request.
  const auto count = static_cast<std::uint16_t>(values.size());
  return Request{FunctionCode::WriteMultipleRegisters, address, count, std::move(values)};
}

std::string exception_name(std::uint8_t code) {
  switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "ServerDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "ServerDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDevice";
    // The code is promoted to int by std::to_string, so it prints as a number and not as a
    // character.
    default: return "Custom(" + std::to_string(code) + ")";
  }
}

std::string_view client_error_kind_name(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::Io: return "Io";
    case ClientErrorKind::Timeout: return "Timeout";
    case ClientErrorKind::Unsettled: return "Unsettled";
    case ClientErrorKind::WriteTimeout: return "WriteTimeout";
    case ClientErrorKind::ShortReply: return "ShortReply";
    case ClientErrorKind::Crc: return "Crc";
    case ClientErrorKind::SlaveMismatch: return "SlaveMismatch";
    case ClientErrorKind::FunctionMismatch: return "FunctionMismatch";
    case ClientErrorKind::ByteCountMismatch: return "ByteCountMismatch";
    case ClientErrorKind::EchoMismatch: return "EchoMismatch";
    case ClientErrorKind::InvalidRequest: return "InvalidRequest";
    case ClientErrorKind::Disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumeration. Having no default case above lets a compiler
  // warn when a new kind lacks a name.
  return "Unknown";
}

std::string ClientError::debug() const {
  std::string text(client_error_kind_name(kind));
  text += "(\"";
  for (char c : message) {
    // Quotes and backslashes are escaped so that the closing quote of the message stays
    // recognisable.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\")";
  return text;
}

std::vector<std::uint8_t> encode_request(std::uint8_t slave, const Request& request) {
  std::vector<std::uint8_t> frame;
  encode_request_into(frame, slave, request);
  return frame;
}

void encode_request_into(std::vector<std::uint8_t>& frame, std::uint8_t slave, const Request& request) {
  // Clearing keeps the vector's capacity, so a reused buffer allocates again only for a frame
  // larger than it has held.
  frame.clear();
  frame.reserve(request_size(request));
  frame.push_back(slave);
  frame.push_back(static_cast<std::uint8_t>(request.function));
  put16(frame, request.address);
  switch (request.function) {
    case FunctionCode::ReadHoldingRegisters:
    case FunctionCode::ReadInputRegisters: put16(frame, request.count); break;
    case FunctionCode::WriteSingleRegister: put16(frame, request.values.empty() ? 0 : request.values.front()); break;
    case FunctionCode::WriteMultipleRegisters:
      put16(frame, request.count);
      // The byte count is a single byte, which can express at most 127 registers (254 bytes).
      frame.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
      for (std::uint16_t value : request.values) put16(frame, value);
      break;
  }
  // Must come after the last field, since it covers the whole frame so far. It is sent low byte
  // first: 0xABCD goes out as 0xCD, 0xAB.
  const std::uint16_t crc = utils::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::size_t request_size(const Request& request) {
  // Nine fixed bytes: slave, function, address (2), count (2), byte count and CRC (2). Two
  // registers make a frame of 13.
  if (request.function == FunctionCode::WriteMultipleRegisters) return 9 + request.values.size() * 2;
  return 8;
}

std::size_t reply_size(const Request& request) {
  // Slave, function, byte count and CRC make five bytes around the registers: a read of 2 gives 9.
  // A write's echo has a fixed size.
  if (request.is_read()) return 5 + static_cast<std::size_t>(request.count) * 2;
  return 8;
}

std::size_t reply_frame_size(std::span<const std::uint8_t, 3> head) {
  const std::uint8_t function = head[1];
  // Tested first because the third byte is then the exception code, not a length.
  if (function & kExceptionFlag) return 5;
  switch (function) {
    case static_cast<std::uint8_t>(FunctionCode::ReadHoldingRegisters):
    // Trusts the byte count the slave sent, not the one requested; decode_reply compares the two
    // later.
    case static_cast<std::uint8_t>(FunctionCode::ReadInputRegisters): return 5 + static_cast<std::size_t>(head[2]);
    case static_cast<std::uint8_t>(FunctionCode::WriteSingleRegister):
    case static_cast<std::uint8_t>(FunctionCode::WriteMultipleRegisters): return 8;
    default: return 0;
  }
}

// The checks run from the frame's integrity to its meaning: the CRC comes first, so that a
// corrupted byte is reported as such and not as a wrong slave or function. The length check before
// it guarantees that bytes 0 to 2 and the CRC can be read.
std::expected<std::expected<std::vector<std::uint16_t>, ExceptionCode>, ClientError> decode_reply(
    std::uint8_t slave, const Request& request, std::span<const std::uint8_t> frame) {
  if (frame.size() < 5) {
    return client_error(ClientErrorKind::ShortReply,
                        "reply of " + std::to_string(frame.size()) + " bytes is shorter than any frame");
  }
  const std::size_t body = frame.size() - 2;
  const std::uint16_t sent_crc = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
  const std::uint16_t crc = utils::crc16_modbus(frame.first(body));
  if (sent_crc != crc) {
    return client_error(ClientErrorKind::Crc, "reply check value " + hex16(sent_crc) + ", computed " + hex16(crc));
  }
  if (frame[0] != slave) {
    return client_error(ClientErrorKind::SlaveMismatch,
                        "reply from slave " + std::to_string(frame[0]) + ", expected slave " + std::to_string(slave));
  }
  const auto function = static_cast<std::uint8_t>(request.function);
  // The exception flag is masked off, so 0x83 still counts as a reply to function 0x03.
  if ((frame[1] & 0x7F) != function) {
    return client_error(ClientErrorKind::FunctionMismatch,
                        "reply for function " + hex8(frame[1]) + ", expected " + hex8(function));
  }
  if (frame[1] & kExceptionFlag) {
    if (frame.size() != 5) {
      return client_error(ClientErrorKind::ShortReply, "exception reply of " + std::to_string(frame.size()) + " bytes");
    }
    // An exception is a valid answer, so it is returned as the outer result's value, with the
    // inner one in its error state.
    return std::expected<std::vector<std::uint16_t>, ExceptionCode>(std::unexpect, ExceptionCode{frame[2]});
  }
  std::vector<std::uint16_t> registers;
  if (request.is_read()) {
    const std::size_t expected = static_cast<std::size_t>(request.count) * 2;
    // Compared as size_t without narrowing: a count of 128 expects 256 bytes, which no one-byte
    // count can match. The size check also keeps the reads in the loop below inside the frame.
    if (frame[2] != expected || frame.size() != expected + 5) {
      return client_error(
          ClientErrorKind::ByteCountMismatch,
          "reply carries " + std::to_string(frame[2]) + " register bytes, expected " + std::to_string(expected));
    }
    registers.reserve(request.count);
    for (std::size_t i = 0; i < request.count; ++i) registers.push_back(get16(frame, 3 + 2 * i));
    return registers;
  }
  if (frame.size() != 8) {
    return client_error(ClientErrorKind::ShortReply, "write reply of " + std::to_string(frame.size()) + " bytes");
  }
  // A single write echoes the value and a multiple write the register count. The fallback to 0
  // mirrors what encode_request_into sends for an empty list.
  const std::uint16_t echo_second = request.function == FunctionCode::WriteSingleRegister
                                        ? (request.values.empty() ? 0 : request.values.front())
                                        : request.count;
  if (get16(frame, 2) != request.address || get16(frame, 4) != echo_second) {
    return client_error(ClientErrorKind::EchoMismatch,
                        "write echo " + std::to_string(get16(frame, 2)) + "/" + std::to_string(get16(frame, 4)) +
                            ", expected " + std::to_string(request.address) + "/" + std::to_string(echo_second));
  }
  // Still empty here, which is how a confirmed write is reported.
  return registers;
}

}  // namespace vexa::modbus
