// VELMORA_STATUS_ADDR at start-up, against the real binary. Unset or empty,
// the server opens nothing beyond its control port; set, it serves the
// status page there too. A malformed value, or an address that cannot be
// bound, stops the server with one line and exit status 1 before it opens
// anything else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/status_tools.h"

namespace velmora::testing {
namespace {

// Starts a server with one station and VELMORA_STATUS_ADDR set to `status`
// (unset if nullopt), and waits until it welcomes a client.
std::unique_ptr<ServerProcess> StartWelcoming(const TempDir& dir, uint16_t port,
                                              const std::optional<std::string>& status) {
  ServerOptions options;
  options.args = {std::to_string(port), "a.bin"};
  options.workdir = dir.path();
  options.stdin_mode = StdinMode::kDevNull;
  if (status) options.env.push_back("VELMORA_STATUS_ADDR=" + *status);
  auto server = std::make_unique<ServerProcess>(std::move(options));
  ControlClient client(port);
  EXPECT_TRUE(client.Send(HelloBytes(5000)));
  EXPECT_EQ(client.Read(3), WelcomeBytes(1));
  return server;
}

TEST(StatusStartupTest, UnsetOrEmptyOpensNothingMoreAndSetServesThePage) {
  ::unsetenv("VELMORA_STATUS_ADDR");
  TempDir dir;
  dir.WriteFile("a.bin", std::string(4096, 'a'));
  for (const std::optional<std::string>& status :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t ")}) {
    SCOPED_TRACE(status ? "\"" + *status + "\"" : "<unset>");
    const uint16_t port = FreeTcpPort();
    auto server = StartWelcoming(dir, port, status);
    EXPECT_EQ(ListeningTcpPorts(server->pid()), std::vector<uint16_t>{port});
  }

  const uint16_t port = FreeTcpPort(), statusPort = FreeTcpPort();
  auto server = StartWelcoming(dir, port, "127.0.0.1:" + std::to_string(statusPort));
  std::vector<uint16_t> want = {port, statusPort};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListeningTcpPorts(server->pid()), want);
  const HttpReply page = HttpGet(statusPort, "/status.json");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"song\":\"a.bin\""), std::string::npos) << page.body;
}

// A station whose file cannot be opened shows how far the server got: its
// error comes only once the status page is settled.
TEST(StatusStartupTest, BadOrUnbindableAddressStopsTheServerBeforeAnythingOpens) {
  // A port that is taken.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const std::string kOpenError = "error opening file: open a.bin: no such file or directory\n";
  const std::string kInvalid = "invalid VELMORA_STATUS_ADDR: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kOpenError},
      {"127.0.0.1:" + std::to_string(FreeTcpPort()), kOpenError},
      {"nonsense", kInvalid + "\"nonsense\" is not an IPv4 address and port, such as 127.0.0.1:8016\n"},
      {"8016", kInvalid + "\"8016\" is not an IPv4 address and port, such as 127.0.0.1:8016\n"},
      {"localhost:8016", kInvalid + "\"localhost:8016\" does not start with an IPv4 address, such as 127.0.0.1\n"},
      {"127.0.0.1:99999", kInvalid + "\"127.0.0.1:99999\" has no port from 1 to 65535 after its \":\"\n"},
      {"127.0.0.1:0", kInvalid + "\"127.0.0.1:0\" has no port from 1 to 65535 after its \":\"\n"},
      {inUse, "error starting status server: listen tcp4 " + inUse + ": bind: address already in use\n"},
      {"192.0.2.1:8016",
       "error starting status server: listen tcp4 192.0.2.1:8016: bind: cannot assign requested address\n"},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    TempDir dir;
    dir.Symlink("missing-target", "a.bin");
    ServerOptions options;
    options.args = {std::to_string(FreeTcpPort()), "*.bin"};
    options.workdir = dir.path();
    options.stdin_mode = StdinMode::kDevNull;
    options.env.push_back("VELMORA_STATUS_ADDR=" + status);
    ServerProcess server(std::move(options));
    EXPECT_EQ(server.ReadToEnd().value_or("<still running>"), want);
    EXPECT_EQ(server.WaitExit(), 1);
  }
}

}  // namespace
}  // namespace velmora::testing
