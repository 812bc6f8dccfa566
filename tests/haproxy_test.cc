// The real HAProxy in front of two velmora servers on loopback: clients
// connect through it, each server learns its clients from HAProxy's PROXY
// protocol headers (version 2 to one server, version 1 to the other), and
// the stream goes from the server straight to each client's own port. The
// configuration is the test's own, except where deploy/haproxy.cfg itself is
// on trial.
#include "tests/support/haproxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kChunks = 48;  // a song of about 3 s, so listeners see it wrap
constexpr int kSeed = 7;
constexpr char kBalancerSource[] = "127.0.0.3";

// Every listed listener of `server`'s one station.
std::set<std::string> ListenersOf(ServerProcess& server) {
  std::vector<std::string> listing = SortedListing(server, 1);
  std::set<std::string> out;
  if (listing.empty()) return out;
  std::stringstream in(listing[0]);
  std::string field;
  for (int i = 0; std::getline(in, field, ','); ++i) {
    if (i >= 2) out.insert(field);
  }
  return out;
}

// Session ids of the sessions that got as far as WELCOME.
std::set<std::string> WelcomedIds(ServerProcess& server) {
  std::set<std::string> ids;
  std::stringstream in(server.Transcript());
  const std::string kPrefix = "session id ";
  const std::string kWelcomed = ": HELLO received; sending WELCOME, expecting SET_STATION";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kWelcomed);
    if (line.rfind(kPrefix, 0) == 0 && at != std::string::npos) {
      ids.insert(line.substr(kPrefix.size(), at - kPrefix.size()));
    }
  }
  return ids;
}

// Whether this machine can listen on IPv6 (a container may have it off).
bool HasIpv6() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Two velmora servers on loopback playing the same song, and HAProxy in
// front of them once a test starts it. The test's own configuration has
// HAProxy connect to the servers from 127.0.0.3, so that its health checks
// (which name nobody) stand apart from its clients (all on 127.0.0.1) in
// the servers' logs; the servers trust that address alone.
class HaproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    haproxy_ = FindProgram("haproxy");
    if (haproxy_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
    // Both servers play the same files, from the same directory; the second
    // lists the song twice when `stations` says so, so that a WELCOME tells
    // which server sent it.
    dir_.WriteFile("song.bin", StationFile(kChunks, kSeed));
  }

  // Starts the servers, trusting `balancer`; the second plays
  // `secondStations` stations.
  void StartServers(const std::string& balancer = kBalancerSource, int secondStations = 1) {
    for (int i = 0; i < 2; ++i) {
      ServerOptions options;
      options.args = {std::to_string(ports_[i])};
      for (int n = 0; n < (i == 0 ? 1 : secondStations); ++n) options.args.push_back("song.bin");
      options.workdir = dir_.path();
      options.env = {"VELMORA_TRUSTED_PROXIES=" + balancer};
      servers_[i] = std::make_unique<ServerProcess>(std::move(options));
      ASSERT_TRUE(ConnectTcp(ports_[i]).valid()) << "server " << i << " did not start";
    }
  }

  // Starts HAProxy on configuration text `config`, with `prefix` before the
  // program.
  void StartBalancer(const std::string& config, const std::vector<std::string>& prefix = {}) {
    const std::string path = dir_.WriteFile("haproxy.cfg", config);
    balancer_ = std::make_unique<ServerProcess>(HaproxyOptions(haproxy_, path, prefix));
    ASSERT_TRUE(ConnectTcp(front_).valid()) << "haproxy did not start";
  }

  // The test's own configuration: v2 headers to the first server, v1 to the
  // second.
  void StartBalancer() {
    const std::vector<HaproxyBackend> backends = {{"127.0.0.1", ports_[0], true, kBalancerSource},
                                                  {"127.0.0.1", ports_[1], false, kBalancerSource}};
    StartBalancer(HaproxyConfig("127.0.0.1", front_, backends));
  }

  // A listener that connects through HAProxy; checks that it got WELCOME and
  // ANNOUNCE.
  std::unique_ptr<SteadyListener> Listen() {
    auto l = std::make_unique<SteadyListener>(front_, 0, kChunks, kSeed);
    EXPECT_TRUE(l->ok()) << "no WELCOME or ANNOUNCE through HAProxy";
    return l;
  }

  std::string haproxy_;
  TempDir dir_;
  const uint16_t ports_[2] = {FreeTcpPort(), FreeTcpPort()};
  const uint16_t front_ = FreeTcpPort();
  std::unique_ptr<ServerProcess> servers_[2];
  std::unique_ptr<ServerProcess> balancer_;
};

TEST_F(HaproxyTest, SpreadsClientsAndSurvivesABackendStop) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_NO_FATAL_FAILURE(StartBalancer());
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<SteadyListener>> listeners;
  for (int i = 0; i < kClients; ++i) listeners.push_back(Listen());

  // Each listener is on exactly one server, as its listing shows, and both
  // servers have some.
  std::set<std::string> on[2] = {ListenersOf(*servers_[0]), ListenersOf(*servers_[1])};
  std::vector<int> serverOf;
  for (const auto& l : listeners) {
    const bool first = on[0].count(l->addr()) > 0;
    const bool second = on[1].count(l->addr()) > 0;
    EXPECT_NE(first, second) << l->addr() << " listed by " << (first ? "both servers" : "neither server");
    serverOf.push_back(first ? 0 : 1);
  }
  EXPECT_FALSE(on[0].empty()) << "no session on the first server";
  EXPECT_FALSE(on[1].empty()) << "no session on the second server";

  // The servers' log lines name each client by its own address and port
  // (the end of its connection to HAProxy), never by HAProxy's.
  std::set<std::string> welcomed[2] = {WelcomedIds(*servers_[0]), WelcomedIds(*servers_[1])};
  std::set<std::string> clients;
  for (size_t i = 0; i < listeners.size(); ++i) {
    clients.insert(listeners[i]->control_address());
    EXPECT_EQ(welcomed[serverOf[i]].count(listeners[i]->control_address()), 1u)
        << listeners[i]->control_address() << " not in the log of server " << serverOf[i] << ":\n"
        << servers_[serverOf[i]]->Transcript();
  }
  // The rest are HAProxy's health checks, which name nobody.
  for (const auto& ids : welcomed) {
    for (const std::string& id : ids) {
      const bool check = id.rfind(kBalancerSource + std::string(":"), 0) == 0;
      EXPECT_TRUE(check || clients.count(id) == 1) << "welcomed a session of " << id;
    }
  }

  // Every listener hears its station, in order.
  std::this_thread::sleep_for(seconds(2));
  for (const auto& l : listeners) EXPECT_GT(l->health().datagrams, 5) << l->addr();

  // Stop the first server. Its clients see their control connections close;
  // the second server's listeners lose nothing.
  for (const auto& l : listeners) l->ResetGap();
  std::vector<long> before;
  for (const auto& l : listeners) before.push_back(l->health().datagrams);
  servers_[0]->Kill(SIGTERM);
  ASSERT_TRUE(servers_[0]->WaitExit().has_value());
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (serverOf[i] == 0) {
      EXPECT_TRUE(listeners[i]->ControlClosed()) << listeners[i]->addr() << " still connected";
    }
  }

  // New clients go to the second server.
  std::vector<std::unique_ptr<SteadyListener>> late;
  for (int i = 0; i < 3; ++i) late.push_back(Listen());
  std::this_thread::sleep_for(seconds(2));
  const std::set<std::string> remaining = ListenersOf(*servers_[1]);
  for (const auto& l : late) {
    EXPECT_EQ(remaining.count(l->addr()), 1u) << l->addr() << " is not on the second server";
    EXPECT_GT(l->health().datagrams, 5) << l->addr();
    EXPECT_EQ(l->health().faults, 0) << l->health().first_fault;
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (serverOf[i] != 1) continue;
    const SteadyListener::Health h = listeners[i]->health();
    EXPECT_EQ(remaining.count(listeners[i]->addr()), 1u) << listeners[i]->addr() << " left the second server";
    EXPECT_EQ(h.faults, 0) << listeners[i]->addr() << ": " << h.first_fault;
    // About 16 chunks a second over more than 2 s; a busy machine, or a
    // sanitizer build, may manage a third of that.
    EXPECT_GT(h.datagrams - before[i], 10) << listeners[i]->addr();
    EXPECT_LT(h.longest_gap_s, 2.0) << listeners[i]->addr();
  }
}

// A balancer listening on IPv6 describes an IPv4 client by its mapped
// address (::ffff:127.0.0.1) in a version 2 header for TCP over IPv6; the
// server takes it as the IPv4 client it is.
TEST_F(HaproxyTest, ClientsOfAnIpv6ListenerAreNamedByTheirIpv4Address) {
  if (!HasIpv6()) GTEST_SKIP() << "IPv6 is off on this machine";
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_NO_FATAL_FAILURE(
      StartBalancer(HaproxyConfig("::", front_, {{"127.0.0.1", ports_[0], true, kBalancerSource}})));
  auto l = Listen();
  ASSERT_TRUE(l->ok());
  std::this_thread::sleep_for(seconds(1));
  EXPECT_GT(l->health().datagrams, 0);
  EXPECT_EQ(ListenersOf(*servers_[0]), std::set<std::string>{l->addr()});
  EXPECT_EQ(WelcomedIds(*servers_[0]).count(l->control_address()), 1u) << servers_[0]->Transcript();
}

// deploy/haproxy.cfg with its addresses (and nothing else) changed to the
// test's: the frontend's and each server's.
std::string ShippedConfig(uint16_t front, const uint16_t (&servers)[2]) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/deploy/haproxy.cfg");
  std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"bind :16800 ", "bind 127.0.0.1:" + std::to_string(front) + " "},
      {" 192.0.2.11:16800\n", " 127.0.0.1:" + std::to_string(servers[0]) + "\n"},
      {" 192.0.2.12:16800\n", " 127.0.0.1:" + std::to_string(servers[1]) + "\n"},
  };
  for (const auto& [from, to] : addresses) {
    const size_t at = cfg.find(from);
    EXPECT_NE(at, std::string::npos) << "\"" << from << "\" is not in deploy/haproxy.cfg";
    if (at == std::string::npos) continue;
    EXPECT_EQ(cfg.find(from, at + 1), std::string::npos) << "\"" << from << "\" twice in deploy/haproxy.cfg";
    cfg.replace(at, from.size(), to);
  }
  return cfg;
}

// A client through HAProxy waiting for WELCOME: the station count it
// announces, or 0 when none comes within `timeout`. The connection stays
// open in `held`.
int WelcomedStations(uint16_t front, std::vector<std::unique_ptr<ControlClient>>& held, Timeout timeout) {
  held.push_back(std::make_unique<ControlClient>(front));
  ControlClient& c = *held.back();
  if (!c.Send(HelloBytes(9))) return 0;
  std::optional<Bytes> welcome = c.Read(3, timeout);
  if (!welcome || (*welcome)[0] != 0x00) return 0;
  return (*welcome)[1] << 8 | (*welcome)[2];
}

// The configuration as shipped starts under a descriptor limit of 20,000
// (a limit HAProxy cannot raise), serves clients, and its health check
// speaks the protocol: a server whose loop is stuck still accepts
// connections, yet is marked down until it answers again.
TEST_F(HaproxyTest, ShippedConfigurationStartsAndChecksTheLoop) {
  const std::string prlimit = FindProgram("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed (util-linux)";
  ASSERT_NO_FATAL_FAILURE(StartServers("127.0.0.1", 2));
  ASSERT_NO_FATAL_FAILURE(StartBalancer(ShippedConfig(front_, ports_), {prlimit, "--nofile=20000:20000"}));
  ASSERT_TRUE(balancer_->Running());

  // Each server welcomes HAProxy's checks: HELLO for UDP port 9 on a
  // connection that names nobody, then the check hangs up.
  for (auto& server : servers_) {
    EXPECT_TRUE(server->WaitForLine("session id 127.0.0.1:9: client closed connection").has_value())
        << server->Transcript();
  }
  auto listener = Listen();
  std::this_thread::sleep_for(seconds(1));
  EXPECT_GT(listener->health().datagrams, 0);

  // Stuck: the kernel still accepts its connections, but nothing answers.
  // Within fall 2 of checks 2 s apart, each timing out after 2 s, HAProxy
  // takes it out; a busy machine gets twice that.
  servers_[0]->Kill(SIGSTOP);
  std::this_thread::sleep_for(seconds(12));
  // leastconn would give the stuck server at least one of these if it were
  // still in: each held connection raises the other server's count.
  std::vector<std::unique_ptr<ControlClient>> held;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WelcomedStations(front_, held, seconds(5)), 2) << "client " << i << " was not placed on the live server";
  }

  // Running again, it passes rise 2 checks and takes clients again: it has
  // the fewest.
  servers_[0]->Kill(SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  int stations = 0;
  while (stations != 1 && std::chrono::steady_clock::now() < deadline) {
    stations = WelcomedStations(front_, held, seconds(5));
    if (stations != 1) std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_EQ(stations, 1) << "the first server never took a client again";
}

}  // namespace
}  // namespace velmora::testing
