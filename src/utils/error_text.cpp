#include "utils/error_text.hpp"

#include <asio/error.hpp>

namespace vexa::utils {

std::string error_text(const std::error_code& ec) {
  // Only the category's address is compared: valid even once its object has been destroyed.
  if (&ec.category() == &asio::error::get_misc_category()) {
    switch (ec.value()) {
      case asio::error::already_open: return "Already open";
      case asio::error::eof: return "End of file";
      case asio::error::not_found: return "Element not found";
      case asio::error::fd_set_failure: return "The descriptor does not fit into the select call's fd_set";
      default: return "asio.misc error";
    }
  }
  return ec.message();
}

}  // namespace vexa::utils
