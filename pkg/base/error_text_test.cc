#include "pkg/base/error_text.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <string>
#include <system_error>

namespace velmora::base {
namespace {

TEST(ErrorTextTest, Table) {
  struct Case {
    std::error_code ec;
    std::string want;
  };
  const Case cases[] = {
      // As Asio's operations report them.
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::address_in_use, "address already in use"},
      {asio::error::no_descriptors, "too many open files"},
      // The C library's words, not Asio's "Operation aborted.".
      {asio::error::operation_aborted, "operation canceled"},
      // An errno value as the caller found it.
      {std::error_code(ENOENT, std::system_category()), "no such file or directory"},
      {std::error_code(EACCES, std::system_category()), "permission denied"},
      {std::make_error_code(std::errc::connection_refused), "connection refused"},
      // A value the C library has no words for.
      {std::error_code(9999, std::system_category()), "errno 9999"},
      {std::error_code(-1, asio::error::get_system_category()), "errno -1"},
      // Other categories speak for themselves.
      {asio::error::eof, "end of file"},
      {asio::error::already_open, "already open"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.ec), c.want) << c.ec.category().name() << " " << c.ec.value();
}

}  // namespace
}  // namespace velmora::base
