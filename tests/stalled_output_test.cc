// A standard output that nobody reads (a paused terminal, a pipe into a
// stalled program), through the real binary: the sessions that log wait for
// it, every station plays on at full pace, and once the output drains every
// line comes out whole, in order per session, none lost. A stop ("q", SIGTERM,
// SIGINT) does not wait for that reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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
  expected[probe.address()] = {
      "session id " + probe.address() + ": new client connected; expecting HELLO",
      "session id " + probe.address() + ": HELLO received; sending WELCOME, expecting SET_STATION",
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

// Ways to stop the server, and the exit status each leaves.
struct StopCase {
  const char* name;
  int signal;  // 0: the operator's "q"
  int status;  // as ServerProcess::WaitExit reports it
};

class StopWhileStalledTest : public ::testing::TestWithParam<StopCase> {
 protected:
  // A server whose standard output nobody reads, with log lines piled up
  // behind it: those of sessions that came and went, then the probe's
  // first, handed over well before the stop.
  void StartStalled() {
    dir_.WriteFile("steady.bin", StationFile(kChunks, kSeed));
    const uint16_t port = FreeTcpPort();
    ServerOptions options;
    options.args = {std::to_string(port), "steady.bin"};
    options.workdir = dir_.path();
    options.output_pipe_size = 4096;
    // ThreadSanitizer sleeps a second before a process exits; the server's
    // own time to stop is what is measured here.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    options.env = {std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + " atexit_sleep_ms=0"};
    server_.emplace(options);
    ControlClient first(port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(server_->WaitForLine("session id " + first.address() + ": new client connected"))
        << server_->Transcript();
    server_->PauseOutput();
    for (int i = 0; i < kStalledPassers; ++i) {
      ControlClient passer(port);
      ASSERT_TRUE(passer.connected());
    }
    probe_.emplace(port);
    ASSERT_TRUE(probe_->connected());
    std::this_thread::sleep_for(seconds(1));  // the probe's session has handed its line over
  }

  // Stops the server the way the case says; the time it was told to.
  std::chrono::steady_clock::time_point Stop() {
    const auto at = std::chrono::steady_clock::now();
    if (GetParam().signal == 0) {
      EXPECT_TRUE(server_->WriteStdin("q\n"));
    } else {
      server_->Kill(GetParam().signal);
    }
    return at;
  }

  static constexpr int kStalledPassers = 150;
  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<ControlClient> probe_;
};

// Whatever is blocked on the output, the server ends within a second of the
// stop, with the status the stop calls for.
TEST_P(StopWhileStalledTest, EndsWithinASecondThoughNobodyReadsItsOutput) {
  ASSERT_NO_FATAL_FAILURE(StartStalled());
  const auto stopped = Stop();
  const std::optional<int> status = server_->WaitExit(seconds(20));
  const auto took = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(status.has_value()) << "still running 20 s after the stop";
  EXPECT_EQ(*status, GetParam().status);
  EXPECT_LT(took, seconds(1)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms to end";
}

// A reader that comes back just after the stop still gets the lines handed
// over before it, within the grace.
TEST_P(StopWhileStalledTest, WritesOutTheLinesHandedOverBeforeTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartStalled());
  Stop();
  server_->ResumeOutput();
  const std::optional<int> status = server_->WaitExit(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, GetParam().status);
  const std::optional<std::string> rest = server_->ReadToEnd(seconds(20));
  ASSERT_TRUE(rest.has_value());
  EXPECT_NE(rest->find("session id " + probe_->address() + ": new client connected; expecting HELLO\n"),
            std::string::npos)
      << "the probe's line, handed over before the stop, was lost";
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWhileStalledTest,
                         ::testing::Values(StopCase{"Quit", 0, 0}, StopCase{"Term", SIGTERM, 128 + SIGTERM},
                                           StopCase{"Interrupt", SIGINT, 128 + SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
