/*
 * Checks FormatEndpoint against a table: the zero and highest ports, the broadcast address, and
 * IPv6 forms written without brackets.
 */
#include "pkg/base/endpoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmora::base {
namespace {

TEST(FormatEndpointTest, Table) {
  struct Case {
    const char* address;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 16800, "127.0.0.1:16800"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.0.0.7", 80, "10.0.0.7:80"},
      // As Asio writes them, without brackets.
      {"::1", 8000, "::1:8000"},
      {"::ffff:192.0.2.1", 5000, "::ffff:192.0.2.1:5000"},
  };
  // Each address is parsed by Asio first, so the expected text is also Asio's own spelling of it.
  for (const Case& c : cases) EXPECT_EQ(FormatEndpoint(asio::ip::make_address(c.address), c.port), c.want);
}

}  // namespace
}  // namespace velmora::base
