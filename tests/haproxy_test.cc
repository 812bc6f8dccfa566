// The real HAProxy in front of two velmora servers on loopback: clients
// connect through it, each server learns its clients from HAProxy's PROXY
// protocol headers (version 2 to one server, version 1 to the other), and
// the stream goes from the server straight to each client's own port.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/haproxy.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kChunks = 48;  // a song of about 3 s, so listeners see it wrap
constexpr int kSeed = 7;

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

class HaproxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    haproxy_ = FindProgram("haproxy");
    if (haproxy_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
    // Both servers play the same files, from the same directory.
    dir_.WriteFile("song.bin", StationFile(kChunks, kSeed));
    for (int i = 0; i < 2; ++i) {
      ServerOptions options;
      options.args = {std::to_string(ports_[i]), "song.bin"};
      options.workdir = dir_.path();
      options.env = {"VELMORA_TRUSTED_PROXIES=127.0.0.1"};
      servers_[i] = std::make_unique<ServerProcess>(std::move(options));
      ASSERT_TRUE(ConnectTcp(ports_[i]).valid()) << "server " << i << " did not start";
    }
    const std::vector<HaproxyBackend> backends = {{"127.0.0.1", ports_[0], true}, {"127.0.0.1", ports_[1], false}};
    const std::string config = dir_.WriteFile("haproxy.cfg", HaproxyConfig("127.0.0.1", front_, backends));
    balancer_ = std::make_unique<ServerProcess>(HaproxyOptions(haproxy_, config));
    ASSERT_TRUE(ConnectTcp(front_).valid()) << "haproxy did not start";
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
  for (const auto& ids : welcomed) {
    for (const std::string& id : ids) EXPECT_EQ(clients.count(id), 1u) << "welcomed a session of " << id;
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

}  // namespace
}  // namespace velmora::testing
