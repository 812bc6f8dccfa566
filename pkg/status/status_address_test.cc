/*
 * Tests ParseStatusAddress against a table of accepted and refused values. It tests ListenStatus
 * against a busy port, an address the machine lacks and a free port. The table compares one
 * printed string per case, so an address, no address and an error are told apart by their text
 * alone. The listening test lets the system pick a port, holds it with a plain socket, and expects
 * the same port to bind once that socket closes.
 */
#include "pkg/status/status_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace velmora::status {
namespace {

TEST(ParseStatusAddressTest, Table) {
  const struct {
    std::string text;
    std::string want;  // the address, "" for none, or "error: " and the error
  } cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"127.0.0.1:8016", "127.0.0.1:8016"},
      {" 0.0.0.0:80\t", "0.0.0.0:80"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"127.0.0.1", "error: \"127.0.0.1\" is not an IPv4 address and port, such as 127.0.0.1:8016"},
      {":8016", "error: \":8016\" does not start with an IPv4 address, such as 127.0.0.1"},
      {"localhost:8016", "error: \"localhost:8016\" does not start with an IPv4 address, such as 127.0.0.1"},
      {"127.0.0.01:8016", "error: \"127.0.0.01:8016\" does not start with an IPv4 address, such as 127.0.0.1"},
      {"[::1]:8016", "error: \"[::1]:8016\" does not start with an IPv4 address, such as 127.0.0.1"},
      {"127.0.0.1:0", "error: \"127.0.0.1:0\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:65536", "error: \"127.0.0.1:65536\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:08016", "error: \"127.0.0.1:08016\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:+80", "error: \"127.0.0.1:+80\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:", "error: \"127.0.0.1:\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:80 x", "error: \"127.0.0.1:80 x\" has no port from 1 to 65535 after its \":\""},
      {"127.0.0.1:80\n", "error: the value holds a byte that is not printable ASCII"},
      {"127.0.0.1:8\xC3\xA9", "error: the value holds a byte that is not printable ASCII"},
  };
  for (const auto& c : cases) {
    base::Result<std::optional<StatusAddress>> got = ParseStatusAddress(c.text);
    std::string shown;
    // An error prints as "error: " and its text, an address as its ToString, and no address leaves
    // shown empty, which matches the want column.
    if (!got) {
      shown = "error: " + got.error().text;
    } else if (got.value()) {
      shown = got.value()->ToString();
    }
    // PrintToString escapes the input, so tabs, newlines and high bytes show legibly in a failure.
    EXPECT_EQ(shown, c.want) << testing::PrintToString(c.text);
  }
}

// The port a socket is bound to, in host byte order; if getsockname fails, the failure is recorded
// and 0 comes back from the zeroed address.
uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

TEST(ListenStatusTest, ListensOrSaysWhyNot) {
  // A port the system chose, which is then taken.
  base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 in the zeroed address lets the system choose a free loopback port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  const uint16_t port = LocalPort(taken.get());

  const StatusAddress busy{asio::ip::make_address_v4("127.0.0.1"), port};
  base::Result<base::UniqueFd> refused = ListenStatus(busy);
  ASSERT_FALSE(refused);
  // The message names the address, the failing step and the errno text, in the control port's
  // wording.
  EXPECT_EQ(refused.error().text, "listen tcp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // An address this machine does not have.
  base::Result<base::UniqueFd> foreign = ListenStatus({asio::ip::make_address_v4("192.0.2.1"), port});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text,
            "listen tcp4 192.0.2.1:" + std::to_string(port) + ": bind: cannot assign requested address");

  // Once the holder is closed, the same address must bind.
  taken.reset();
  base::Result<base::UniqueFd> listening = ListenStatus(busy);
  ASSERT_TRUE(listening) << listening.error().text;
  EXPECT_EQ(LocalPort(listening.value().get()), port);
  int accepting = 0;
  socklen_t len = sizeof accepting;
  // SO_ACCEPTCONN is 1 only on a socket in the listening state, which shows that listen() ran and
  // not just bind().
  ASSERT_EQ(::getsockopt(listening.value().get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
  EXPECT_EQ(accepting, 1);
}

}  // namespace
}  // namespace velmora::status
