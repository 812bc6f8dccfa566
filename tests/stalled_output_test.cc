// A standard output that nobody reads (a paused terminal, a pipe into a
// stalled program), through the real binary: the sessions that log wait for
// it, every station plays on at full pace, and once the output drains every
// line comes out whole, in order per session, none lost.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kChunks = 40, kSeed = 7;
// Sessions that come and go while the output is stalled: two lines each,
// many times what the one-page pipe and the test's last read can hold.
constexpr int kPassers = 300;
constexpr int kWindowSeconds = 4;
// The station sends 16.1 datagrams a second; a loop blocked on the output
// would send about none.
constexpr double kMinRate = 12;

TEST(StalledOutputTest, SessionsWaitForTheLogWhileStationsPlayOn) {
  TempDir dir;
  dir.WriteFile("steady.bin", StationFile(kChunks, kSeed));
  const uint16_t port = FreeTcpPort();
  ServerOptions options;
  options.args = {std::to_string(port), "steady.bin"};
  options.workdir = dir.path();
  options.output_pipe_size = 4096;
  ServerProcess server(options);

  // Tuned, and its lines read, before the output stalls.
  SteadyListener listener(port, 0, kChunks, kSeed);
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(server.WaitForLine("session id " + listener.addr() + ": received SET_STATION to station 0"))
      << server.Transcript();

  server.PauseOutput();
  // Line text by session, in the order each session must print them.
  std::map<std::string, std::vector<std::string>> expected;
  for (int i = 0; i < kPassers; ++i) {
    ControlClient passer(port);
    ASSERT_TRUE(passer.connected());
    const std::string id = "session id " + passer.address() + ": ";
    expected[passer.address()] = {id + "new client connected; expecting HELLO", id + "error unmarshalling data: EOF"};
    // Closed at once: its session sees the end of the stream whenever it gets
    // to read, however long it waited for its first line.
  }
  UdpReceiver probeUdp;
  ControlClient probe(port);
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(probe.Send(HelloBytes(probeUdp.port())));

  // The station plays on meanwhile.
  const long before = listener.health().datagrams;
  std::this_thread::sleep_for(seconds(kWindowSeconds));
  const long during = listener.health().datagrams - before;
  EXPECT_GE(during, static_cast<long>(kMinRate * kWindowSeconds))
      << during << " datagrams in " << kWindowSeconds << " s with the output stalled";
  // The output really was stalled all along: the probe's session still waits
  // to log its HELLO, so no WELCOME has gone out.
  EXPECT_FALSE(probe.Read(3, milliseconds(0)).has_value()) << "the output never stalled";

  server.ResumeOutput();
  std::optional<Bytes> welcome = probe.Read(3);
  ASSERT_TRUE(welcome.has_value()) << "no WELCOME once the output drained";
  EXPECT_EQ(Hex(*welcome), Hex(WelcomeBytes(1)));
  probe.Close();
  const std::string probeAddr = "127.0.0.1:" + std::to_string(probeUdp.port());
  expected[probe.address()] = {"session id " + probe.address() + ": new client connected; expecting HELLO",
                               "session id " + probe.address() +
                                   ": HELLO received; sending WELCOME, expecting SET_STATION",
                               "session id " + probeAddr + ": error unmarshalling data: EOF",
                               "session id " + probeAddr + ": client closed connection"};

  // Every line, whole; each session's in its order; none missing or extra.
  std::map<std::string, std::string> sessionOf;  // line text to its session
  size_t total = 0;
  for (const auto& [session, lines] : expected) {
    for (const std::string& line : lines) sessionOf[line] = session;
    total += lines.size();
  }
  std::map<std::string, size_t> next;  // the index of each session's next line
  std::vector<std::string> unexpected;
  for (size_t got = 0; got < total; ++got) {
    std::optional<std::string> line = server.NextLine(seconds(60));
    if (!line) break;
    auto it = sessionOf.find(*line);
    if (it == sessionOf.end()) {
      unexpected.push_back(*line);
      continue;
    }
    const std::vector<std::string>& order = expected[it->second];
    size_t& at = next[it->second];
    EXPECT_TRUE(at < order.size() && order[at] == *line) << "out of order or twice: " << *line;
    ++at;
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected lines, the first: " << unexpected.front();
  for (const auto& [session, lines] : expected) {
    EXPECT_EQ(next[session], lines.size()) << "lines of " << session << " missing";
  }

  const SteadyListener::Health health = listener.health();
  EXPECT_EQ(health.faults, 0) << health.first_fault;
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace velmora::testing
