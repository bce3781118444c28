// Modbus RTU request frames and the checks a reply frame must pass, free of any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::modbus {

enum class FunctionCode : std::uint8_t {
  ReadHoldingRegisters = 3,
  ReadInputRegisters = 4,
  WriteSingleRegister = 6,
  WriteMultipleRegisters = 16,
};

// One request as the client sends it. `count` is the register count of a read or of a multiple
// write (taken from `values` by the builders below); `values` holds what a write sends.
struct Request {
  FunctionCode function = FunctionCode::ReadHoldingRegisters;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  std::vector<std::uint16_t> values;

  bool is_read() const {
    return function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters;
  }
  static Request read_holding(std::uint16_t address, std::uint16_t count);
  static Request read_input(std::uint16_t address, std::uint16_t count);
  static Request write_single(std::uint16_t address, std::uint16_t value);
  static Request write_multiple(std::uint16_t address, std::vector<std::uint16_t> values);
};

// The exception code of an exception reply.
struct ExceptionCode {
  std::uint8_t code = 0;
  friend bool operator==(const ExceptionCode&, const ExceptionCode&) = default;
};

// The standard's name of an exception code ("IllegalDataAddress"); unknown codes read "Custom(7)".
std::string exception_name(std::uint8_t code);
inline std::string exception_name(ExceptionCode code) { return exception_name(code.code); }

enum class ClientErrorKind : std::uint8_t {
  Io,                 // the port failed
  Timeout,            // no reply byte in time after the request went out
  Unsettled,          // the line never fell silent for the request to go out: nothing was sent
  WriteTimeout,       // the port did not take the request in time: a line that stopped taking bytes
  ShortReply,         // the reply stopped before its end
  Crc,                // the reply's check value is wrong
  SlaveMismatch,      // another slave answered
  FunctionMismatch,   // the reply is for another function, or names none we know
  ByteCountMismatch,  // the reply carries another number of register bytes than asked for
  EchoMismatch,       // a write's echo differs from what was written
  InvalidRequest,     // the request cannot be sent as asked
  Disconnected,       // the client has been disconnected
};

std::string_view client_error_kind_name(ClientErrorKind kind);

// An error of the client itself (transport or protocol), as opposed to an exception reply.
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Io;
  std::string message;

  // Kind and message, for log records: Crc("reply check value 0x1234, computed 0xABCD").
  std::string debug() const;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The failed result that carries a client error.
inline std::unexpected<ClientError> client_error(ClientErrorKind kind, std::string message) {
  return std::unexpected(ClientError{kind, std::move(message)});
}

// The whole RTU frame: slave id, PDU, CRC-16 low byte first.
std::vector<std::uint8_t> encode_request(std::uint8_t slave, const Request& request);
// The same frame, written over `frame` so that a client reuses its buffer from call to call.
void encode_request_into(std::vector<std::uint8_t>& frame, std::uint8_t slave, const Request& request);

// Size of the normal reply frame to `request`, CRC included.
std::size_t reply_size(const Request& request);
std::size_t request_size(const Request& request);

// How many bytes the reply frame whose first three bytes are `head` has in all, or 0 if its
// function code gives no way to tell.
std::size_t reply_frame_size(std::span<const std::uint8_t, 3> head);

// Checks a whole reply frame against its request. The outer error is a client error; the inner
// value is either the registers read (empty for writes) or the slave's exception code.
std::expected<std::expected<std::vector<std::uint16_t>, ExceptionCode>, ClientError> decode_reply(
    std::uint8_t slave, const Request& request, std::span<const std::uint8_t> frame);

}  // namespace vexa::modbus
