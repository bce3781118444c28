// Error texts built without Asio's categories read the same as the categories' own.
#include "utils/error_text.hpp"

#include <gtest/gtest.h>
#include <asio/error.hpp>

#include <cerrno>
#include <system_error>

namespace vexa::utils {
namespace {

TEST(ErrorText, ReadsAsTheCategoryItselfWouldSayIt) {
  // The first four come from Asio's misc category and 99 is a number that category gives no name,
  // so its fallback text is compared too; the others cover the system, generic and resolver
  // categories.
  const std::error_code codes[] = {
      asio::error::already_open,
      asio::error::eof,
      asio::error::not_found,
      asio::error::fd_set_failure,
      std::error_code(99, asio::error::get_misc_category()),
      asio::error::operation_aborted,
      asio::error::bad_descriptor,
      asio::error::timed_out,
      std::error_code(EIO, std::system_category()),
      std::error_code(ENOENT, std::generic_category()),
      asio::error::host_not_found,
  };
  for (const std::error_code& ec : codes) {
    // The expected text is asked of the category at run time, so no wording is fixed here.
    EXPECT_EQ(error_text(ec), ec.message()) << ec.category().name() << " " << ec.value();
  }
}

}  // namespace
}  // namespace vexa::utils
