// Different machines, simulated with network namespaces joined by veth
// pairs: a client, an intruder, a balancer running the real HAProxy, and two
// velmora servers, each with addresses of its own. The balancer routes
// between them, so the servers' datagrams travel to the client's own
// address, and the intruder can also reach the servers directly.
//
//   client   192.0.2.10 ─── 192.0.2.1   ┐
//   intruder 203.0.113.20 ─ 203.0.113.1 ├ balancer ─ 198.51.100.1   ─── 198.51.100.10  server 1
//                                       ┘           198.51.100.129 ─── 198.51.100.138 server 2
//
// Only documentation addresses are used, only inside the test's own
// namespaces, which are not connected to the machine's network. Needs root;
// skips with the reason otherwise.
#include "tests/support/netns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/haproxy.h"
#include "tests/support/hardening.h"
#include "tests/support/proxy_header_bytes.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kClient[] = "192.0.2.10";
constexpr char kIntruder[] = "203.0.113.20";
constexpr char kBalancerFront[] = "192.0.2.1";
const char* const kServers[2] = {"198.51.100.10", "198.51.100.138"};
const char* const kBalancerBack[2] = {"198.51.100.1", "198.51.100.129"};
constexpr uint16_t kServerPort = 16800;
constexpr uint16_t kFrontPort = 16900;
constexpr int kChunks = 48;
constexpr int kSeed = 3;
const std::string kSong = "song.bin";

// Whether `text` shows up in either server's log within `timeout`.
bool EitherLogShows(ServerProcess& a, ServerProcess& b, const std::string& text, Timeout timeout = kDefaultTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (a.Transcript().find(text) != std::string::npos || b.Transcript().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (IpProgram().empty()) GTEST_SKIP() << "the ip program is not installed (scripts/install-deps installs iproute2)";
    haproxy_ = FindProgram("haproxy");
    if (haproxy_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
    for (auto [ns, role] : {std::pair{&client_, "client"},
                            {&intruder_, "intruder"},
                            {&balancer_, "balancer"},
                            {&server1_, "server1"},
                            {&server2_, "server2"}}) {
      *ns = std::make_unique<NetNamespace>(role);
      if (!(*ns)->ok()) GTEST_SKIP() << "cannot create network namespaces: " << (*ns)->error();
    }
    // With namespaces, linking them must work too: a failure here is a fault,
    // not a reason to skip.
    NetNamespace* servers[2] = {server1_.get(), server2_.get()};
    std::string error;
    ASSERT_TRUE(Link(*client_, "eth0", std::string(kClient) + "/24", *balancer_, "c", "192.0.2.1/24", &error)) << error;
    ASSERT_TRUE(Link(*intruder_, "eth0", std::string(kIntruder) + "/24", *balancer_, "i", "203.0.113.1/24", &error))
        << error;
    const char* const balancerSide[2] = {"s1", "s2"};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Link(*servers[i], "eth0", std::string(kServers[i]) + "/25", *balancer_, balancerSide[i],
                       std::string(kBalancerBack[i]) + "/25", &error))
          << error;
    }
    ASSERT_TRUE(client_->Ip({"route", "add", "default", "via", kBalancerFront})) << client_->error();
    ASSERT_TRUE(intruder_->Ip({"route", "add", "default", "via", "203.0.113.1"})) << intruder_->error();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(servers[i]->Ip({"route", "add", "default", "via", kBalancerBack[i]})) << servers[i]->error();
    }
    ASSERT_TRUE(balancer_->Exec({"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"})) << balancer_->error();

    // Each server trusts only the balancer's address on its own link.
    dir_.WriteFile(kSong, StationFile(kChunks, kSeed));
    for (int i = 0; i < 2; ++i) {
      ServerOptions options;
      options.binary = IpProgram();
      options.args = {"netns", "exec", servers[i]->name(), VELMORA_SERVER_BINARY, std::to_string(kServerPort), kSong};
      options.workdir = dir_.path();
      options.env = {std::string("VELMORA_TRUSTED_PROXIES=") + kBalancerBack[i]};
      servers_[i] = std::make_unique<ServerProcess>(std::move(options));
      // Across the balancer's routing, from the intruder's side.
      ASSERT_TRUE(intruder_->Connect(kServers[i], kServerPort).valid()) << "server " << i + 1 << " unreachable";
    }
    const std::vector<HaproxyBackend> backends = {{kServers[0], kServerPort, true, ""},
                                                  {kServers[1], kServerPort, false, ""}};
    const std::string config = dir_.WriteFile("haproxy.cfg", HaproxyConfig("*", kFrontPort, backends));
    haproxyProcess_ = std::make_unique<ServerProcess>(HaproxyOptions(haproxy_, config, balancer_->ExecPrefix()));
    ASSERT_TRUE(client_->Connect(kBalancerFront, kFrontPort).valid()) << "haproxy unreachable";
  }

  // A client connected through the balancer, welcomed and tuned to station
  // 0 with its stream going to `udp`.
  std::unique_ptr<ControlClient> TunedClient(const UdpReceiver& udp) {
    auto control = std::make_unique<ControlClient>(client_->Connect(kBalancerFront, kFrontPort));
    EXPECT_TRUE(control->connected());
    EXPECT_TRUE(control->Send(HelloBytes(udp.port())));
    std::optional<Bytes> welcome = control->Read(3);
    EXPECT_EQ(Hex(welcome.value_or(Bytes{})), Hex(WelcomeBytes(1)));
    EXPECT_TRUE(control->Send(SetStationBytes(0)));
    std::optional<Bytes> announce = control->Read(2 + kSong.size());
    EXPECT_EQ(Hex(announce.value_or(Bytes{})), Hex(AnnounceBytes(kSong)));
    return control;
  }

  // A UDP port on the client's own address, inside its namespace.
  std::unique_ptr<UdpReceiver> ClientUdp() {
    return std::make_unique<UdpReceiver>(client_->Socket(SOCK_DGRAM), kClient);
  }

  std::string haproxy_;
  // Namespaces outlive the processes in them: declared first, destroyed last.
  std::unique_ptr<NetNamespace> client_, intruder_, balancer_, server1_, server2_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> servers_[2];
  std::unique_ptr<ServerProcess> haproxyProcess_;
};

// Through the balancer, each client is known by its own address on another
// machine, and the station's datagrams come straight to that address.
TEST_F(NamespaceTest, DatagramsReachTheClientsOwnAddress) {
  std::vector<std::unique_ptr<UdpReceiver>> udps;
  std::vector<std::unique_ptr<ControlClient>> controls;  // kept open, so the second goes to the other server
  std::vector<std::string> addrIds;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("client " + std::to_string(i + 1));
    udps.push_back(ClientUdp());
    UdpReceiver& udp = *udps.back();
    controls.push_back(TunedClient(udp));
    ControlClient& control = *controls.back();
    ASSERT_EQ(control.address().rfind(std::string(kClient) + ":", 0), 0u) << control.address();

    std::optional<Datagram> d = udp.Receive();
    ASSERT_TRUE(d.has_value()) << "no datagram at " << kClient << ":" << udp.port();
    const std::string station = StationFile(kChunks, kSeed);
    EXPECT_NE(station.find(std::string(d->bytes.begin(), d->bytes.end())), std::string::npos) << "not the station's";

    addrIds.push_back(std::string(kClient) + ":" + std::to_string(udp.port()));
    EXPECT_TRUE(EitherLogShows(*servers_[0], *servers_[1],
                               "session id " + control.address() + ": new client connected; expecting HELLO"));
    EXPECT_TRUE(EitherLogShows(*servers_[0], *servers_[1],
                               "session id " + addrIds.back() + ": received SET_STATION to station 0"));
  }
  // One client on each server, listed under its own address.
  for (auto& server : servers_) {
    const std::string listing = SortedListing(*server, 1).at(0);
    const bool first = listing.find(addrIds[0]) != std::string::npos;
    const bool second = listing.find(addrIds[1]) != std::string::npos;
    EXPECT_NE(first, second) << listing;
  }
}

// An intruder on another machine cannot aim a station at the client's
// address: not with a header sent straight to a server (it is not the
// trusted balancer), and not with a header sent through the balancer (the
// balancer's own header comes first and names the intruder).
TEST_F(NamespaceTest, UntrustedMachineCannotClaimAnAddress) {
  std::unique_ptr<UdpReceiver> victim = ClientUdp();
  struct Case {
    std::string name;
    std::string to;  // where the intruder connects
    uint16_t port;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {"v1 straight to server 1", kServers[0], kServerPort, ProxyV1(kClient, 40000, kServers[0], kServerPort)},
      {"v2 straight to server 2", kServers[1], kServerPort, ProxyV2(kClient, 40000, kServers[1], kServerPort)},
      {"v1 through the balancer", "203.0.113.1", kFrontPort, ProxyV1(kClient, 40000, "203.0.113.1", kFrontPort)},
      {"v2 through the balancer", "203.0.113.1", kFrontPort, ProxyV2(kClient, 40000, "203.0.113.1", kFrontPort)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlClient intruder(intruder_->Connect(c.to, c.port));
    ASSERT_TRUE(intruder.connected());
    ASSERT_TRUE(intruder.Send(Concat(c.header, Concat(HelloBytes(victim->port()), SetStationBytes(0)))));
    std::optional<Bytes> rest = intruder.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "still open";
    EXPECT_EQ(Hex(*rest), "") << "the server answered";
    // The session is the intruder's own, and ends at the header's first
    // byte.
    EXPECT_TRUE(EitherLogShows(*servers_[0], *servers_[1],
                               "session id " + intruder.address() + ": error unmarshalling data: invalid command type"))
        << servers_[0]->Transcript() << servers_[1]->Transcript();
  }
  EXPECT_FALSE(victim->Receive(milliseconds(1000)).has_value()) << "a datagram reached the claimed address";
  const std::string victimId = std::string(kClient) + ":" + std::to_string(victim->port());
  for (auto& server : servers_) EXPECT_EQ(SortedListing(*server, 1).at(0).find(victimId), std::string::npos);
}

// A process on the balancer's machine may connect from the trusted address
// and write a header of its own. Naming loopback would aim a station at the
// server's own loopback services, so the server refuses that header (and
// any naming an address no client can have) and sends nothing.
TEST_F(NamespaceTest, BalancerHostCannotNameTheServersLoopback) {
  // What would be the target: a port on the first server's own loopback.
  UdpReceiver target(server1_->Socket(SOCK_DGRAM), "127.0.0.1");
  const std::string kLoopback = "source address 127.0.0.1 is loopback, and the balancer is not";
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {ProxyV1("127.0.0.1", 40000, kServers[0], kServerPort), kLoopback},
      {ProxyV2("127.0.0.2", 40000, kServers[0], kServerPort),
       "source address 127.0.0.2 is loopback, and the balancer is not"},
      {ProxyV2("0.0.0.0", 40000, kServers[0], kServerPort),
       "source address 0.0.0.0 is in 0.0.0.0/8, which names no host"},
  };
  for (const auto& [header, reason] : cases) {
    SCOPED_TRACE(reason);
    ControlClient local(balancer_->Connect(kServers[0], kServerPort));
    ASSERT_TRUE(local.connected());
    ASSERT_EQ(local.address().rfind(std::string(kBalancerBack[0]) + ":", 0), 0u) << local.address();
    ASSERT_TRUE(local.Send(Concat(header, Concat(HelloBytes(target.port()), SetStationBytes(0)))));
    std::optional<Bytes> rest = local.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "still open";
    EXPECT_EQ(Hex(*rest), "") << "the server answered";
    EXPECT_TRUE(servers_[0]
                    ->WaitForLine("session id " + local.address() + ": error reading proxy header: " + reason)
                    .has_value())
        << servers_[0]->Transcript();
  }
  EXPECT_FALSE(target.Receive(milliseconds(1000)).has_value()) << "a datagram reached the server's loopback";
}

// A tuned client whose machine vanishes (its link goes down: nothing
// reaches it, nothing comes back) still holds a stream until HAProxy gives
// up on its connection. With client keep-alive and a TCP user timeout (3 s
// in this configuration; two minutes as shipped), HAProxy drops it even
// while an ANNOUNCE waits to be acknowledged (this song starts over every
// 3 s), closes its side towards the server, and the server ends the
// session and the stream.
TEST_F(NamespaceTest, VanishedClientLosesItsStream) {
  std::unique_ptr<UdpReceiver> udp = ClientUdp();
  std::unique_ptr<ControlClient> control = TunedClient(*udp);
  ASSERT_TRUE(udp->Receive().has_value());
  const std::string addrId = std::string(kClient) + ":" + std::to_string(udp->port());

  ASSERT_TRUE(client_->Ip({"link", "set", "eth0", "down"})) << client_->error();
  EXPECT_TRUE(EitherLogShows(*servers_[0], *servers_[1], "session id " + addrId + ": client closed connection",
                             std::chrono::seconds(60)))
      << servers_[0]->Transcript() << servers_[1]->Transcript();
  for (auto& server : servers_) EXPECT_EQ(SortedListing(*server, 1).at(0).find(addrId), std::string::npos);

  // Back on the network, a new session from the same machine is streamed
  // to, while the old port hears nothing: the silence is the server's
  // doing, not the network's. (Datagrams the balancer held while it looked
  // for the vanished machine arrive at once; they are drained first.)
  ASSERT_TRUE(client_->Ip({"link", "set", "eth0", "up"})) << client_->error();
  ASSERT_TRUE(client_->Ip({"route", "replace", "default", "via", kBalancerFront})) << client_->error();
  std::unique_ptr<UdpReceiver> fresh = ClientUdp();
  std::unique_ptr<ControlClient> again = TunedClient(*fresh);
  EXPECT_TRUE(fresh->Receive().has_value()) << "the network does not carry the stream again";
  udp->Drain();
  EXPECT_FALSE(udp->Receive(milliseconds(1500)).has_value()) << "the vanished client's stream still flows";
}

}  // namespace
}  // namespace velmora::testing
