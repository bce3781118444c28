/*
 * Remembers a cancellation seen by polling, for end() to throw.
 */
#include "utils/write_shield.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace vexa::utils {

bool WriteShield::called_off() {
  if (state_.cancelled() != asio::cancellation_type::none) called_off_ = true;
  return called_off_;
}

void WriteShield::end(const char* what) const {
  // A cancellation that called_off() never saw throws nothing here.
  if (called_off_) throw std::system_error(asio::error::operation_aborted, what);
}

}  // namespace vexa::utils
