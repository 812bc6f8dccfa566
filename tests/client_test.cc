// The companion client through the real binaries: started with its standard
// input at its end, as a script or a service starts it, it plays on until
// it is interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

TEST(ClientTest, PlaysOnAfterTheEndOfInputUntilInterrupted) {
  TempDir dir;
  dir.WriteFile("a.mp3", std::string(3000, 'a'));
  const std::string port = std::to_string(FreeTcpPort());
  ServerOptions serverOptions;
  serverOptions.args = {port, "a.mp3"};
  serverOptions.workdir = dir.path();
  ServerProcess server(serverOptions);
  // The client tries to connect once: wait until the server listens.
  ASSERT_TRUE(ConnectTcp(static_cast<uint16_t>(std::stoi(port))).valid()) << server.Transcript();

  ServerOptions clientOptions;
  clientOptions.binary = VELMORA_CLIENT_BINARY;
  clientOptions.args = {"127.0.0.1", port, "0"};
  clientOptions.stdin_mode = StdinMode::kDevNull;
  ServerProcess client(clientOptions);
  ASSERT_TRUE(server.WaitForLine("received SET_STATION to station 0")) << server.Transcript();

  // Long enough for the end of input to have been read many times over, and
  // for the station to have sent it a dozen chunks.
  EXPECT_FALSE(client.WaitExit(std::chrono::milliseconds(1500)).has_value())
      << "the client quit at the end of its input";

  client.Kill(SIGINT);
  EXPECT_EQ(client.WaitExit(), 0) << "an interrupt quits cleanly";
  EXPECT_TRUE(server.WaitForLine("client closed connection")) << server.Transcript();
  // What it played meanwhile: the station's bytes, at least a few chunks.
  const std::optional<std::string> played = client.ReadToEnd();
  ASSERT_TRUE(played.has_value());
  EXPECT_GE(played->size(), 4000u);
  EXPECT_EQ(played->find_first_not_of('a'), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
