// Error values that travel outward, and the breakdown that stops an operation outright.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexa {

// An operation's failure: a message that reaches Python as the text of a RuntimeError.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// A breakdown: a failed assertion or a value that cannot be (an unknown enum number from a
// device). It is the one exception type the core throws; only the Python boundary catches it.
class Breakdown : public std::runtime_error {
 public:
  explicit Breakdown(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void breakdown(const std::string& message) { throw Breakdown(message); }

}  // namespace vexa
