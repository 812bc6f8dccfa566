// The server under a descriptor limit it runs out of: it keeps serving the
// clients it has, reports each failed accept at a backed-off rate instead of
// spinning, and accepts again once clients leave.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr int kDescriptorLimit = 64;
constexpr int kChunks = 40;

// A client that sends HELLO and SET_STATION at once, whether or not the
// server has accepted it yet.
struct Hopeful {
  std::unique_ptr<UdpReceiver> udp = std::make_unique<UdpReceiver>();
  std::unique_ptr<ControlClient> control;
  bool served = false;

  explicit Hopeful(uint16_t port) : control(std::make_unique<ControlClient>(port, seconds(5))) {
    control->Send(Concat(HelloBytes(udp->port()), SetStationBytes(0)));
  }

  // Whether WELCOME and ANNOUNCE arrive within `timeout`.
  bool AwaitServed(Timeout timeout) {
    if (!served) served = control->Read(3 + 2 + 5, timeout) == Concat(WelcomeBytes(1), AnnounceBytes("s.bin"));
    return served;
  }
};

bool IsAcceptError(const std::string& line) {
  return line.rfind("error accepting connection: ", 0) == 0 && line.ends_with(": too many open files");
}

TEST(ExhaustedDescriptorsTest, ServesWhatItHasBacksOffAndRecovers) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
  TempDir dir;
  dir.WriteFile("s.bin", StationFile(kChunks, 0));
  const uint16_t port = FreeTcpPort();
  ServerOptions options;
  options.binary = kPrlimit;
  const std::string nofile = std::to_string(kDescriptorLimit);
  options.args = {"--nofile=" + nofile + ":" + nofile, VELMORA_SERVER_BINARY, std::to_string(port), "s.bin"};
  options.workdir = dir.path();
  ServerProcess server(options);
  SteadyListener steady(port, 0, kChunks, 0);
  ASSERT_TRUE(steady.ok());
  const pid_t pid = server.pid();
  std::this_thread::sleep_for(milliseconds(300));
  const int fds_idle = OpenDescriptors(pid);

  // Every client served holds one descriptor, its connection (its
  // datagrams leave through the server's one shared socket), so the free
  // descriptors below the limit are the clients it can take.
  const int limit = kDescriptorLimit;
  const int room = limit - DescriptorsBelow(pid, limit);
  ASSERT_GT(room, 0);
  std::vector<std::unique_ptr<Hopeful>> clients;
  for (int i = 0; i < room; ++i) {
    clients.push_back(std::make_unique<Hopeful>(port));
    ASSERT_TRUE(clients.back()->AwaitServed(seconds(10))) << "client " << i << " of " << room;
  }
  int served = room;
  // These wait in the listen queue: accepting them fails.
  constexpr int waiting = 3;
  for (int i = 0; i < waiting; ++i) {
    clients.push_back(std::make_unique<Hopeful>(port));
    EXPECT_FALSE(clients.back()->AwaitServed(milliseconds(500)));
  }
  const int fds_full = OpenDescriptors(pid);

  // Exhausted: after the back-off has ramped up, count the reports and the
  // CPU over a few seconds.
  ASSERT_TRUE(server.WaitForLine(IsAcceptError, seconds(10))) << server.Transcript();
  std::this_thread::sleep_for(seconds(3));
  const auto count_errors = [&] {
    int n = 0;
    while (server.NextLine(milliseconds(0))) {
    }
    const std::string t = server.Transcript();
    for (size_t at = t.find("error accepting connection: "); at != std::string::npos;
         at = t.find("error accepting connection: ", at + 1)) {
      ++n;
    }
    return n;
  };
  steady.ResetGap();
  const long datagrams_before = steady.health().datagrams;
  const int errors_before = count_errors();
  const double cpu_before = CpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(seconds(6));
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = (CpuSeconds(pid) - cpu_before) / window;
  const double rate = (count_errors() - errors_before) / window;
  const SteadyListener::Health h = steady.health();

  // Clients leave; the waiting ones get in, and so does a newcomer.
  for (auto& c : clients) {
    if (served <= room / 2) break;
    c.reset();
    --served;
  }
  const auto released = Clock::now();
  int admitted = 0, left_out = 0;
  for (auto& c : clients) {
    if (!c || c->served) continue;
    if (c->AwaitServed(seconds(10))) {
      ++admitted;
    } else {
      ++left_out;
    }
  }
  const double recovery = std::chrono::duration<double>(Clock::now() - released).count();
  Hopeful newcomer(port);
  EXPECT_TRUE(newcomer.AwaitServed(seconds(10)));
  EXPECT_TRUE(newcomer.udp->Receive(seconds(5)).has_value());

  std::printf("limit %d: idle %d descriptors, full %d with %d clients served and %d waiting\n", limit, fds_idle,
              fds_full, room, waiting);
  std::printf(
      "exhausted: %.2f accept errors/s, CPU %.1f%% over %.1f s; steady listener +%ld datagrams, longest gap %.2f s\n",
      rate, cpu * 100, window, h.datagrams - datagrams_before, h.longest_gap_s);
  std::printf("after clients left: %d waiting clients admitted (%d not) within %.2f s\n", admitted, left_out, recovery);
  std::fflush(stdout);

  EXPECT_LE(rate, 1.6) << "at most about one report a second once backed off";
  EXPECT_GE(rate, 0.3) << "it keeps trying";
  EXPECT_LT(cpu, 0.25) << "no spinning";
  EXPECT_EQ(h.faults, 0) << h.first_fault;
  EXPECT_GE(h.datagrams - datagrams_before, static_cast<long>(window / 0.062 * 0.5));
  EXPECT_EQ(left_out, 0);

  clients.clear();
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace velmora::testing
