// Connections from a trusted load balancer, through the real binary: the
// test plays the balancer on 127.0.0.1 and writes the headers itself. A
// claimed client on 127.0.0.2 (also loopback) shows that the header's
// address, not the connection's, receives the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/proxy_header_bytes.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kClaimed[] = "127.0.0.2";
const std::string kSong = "a.bin";

std::string Addr(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ProxyProtocolTest : public ::testing::Test {
 protected:
  // Starts a server with one station and VELMORA_TRUSTED_PROXIES set to
  // `trusted`, or not set at all.
  void Start(std::optional<std::string> trusted) {
    // Long enough not to start over (and announce it) during a test.
    dir_.WriteFile(kSong, std::string(300 * 1024, 'a'));
    ServerOptions options;
    options.args = {std::to_string(port_), kSong};
    options.workdir = dir_.path();
    if (trusted) options.env.push_back("VELMORA_TRUSTED_PROXIES=" + *trusted);
    server_ = std::make_unique<ServerProcess>(std::move(options));
  }

  std::unique_ptr<ControlClient> Connect() {
    auto client = std::make_unique<ControlClient>(port_);
    EXPECT_TRUE(client->connected());
    return client;
  }

  void ExpectReply(ControlClient& client, const Bytes& want) {
    std::optional<Bytes> got = client.Read(want.size());
    ASSERT_TRUE(got.has_value()) << "no reply; wanted " << Hex(want);
    EXPECT_EQ(Hex(*got), Hex(want));
  }

  // The connection ends without a byte from the server.
  void ExpectClosedSilently(ControlClient& client) {
    std::optional<Bytes> rest = client.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "still open";
    EXPECT_EQ(Hex(*rest), "");
  }

  // The next log lines must be exactly `lines`.
  void ExpectLog(const std::vector<std::string>& lines) {
    for (const std::string& want : lines) {
      std::optional<std::string> got = server_->NextLine();
      ASSERT_TRUE(got.has_value()) << "no line; wanted: " << want << "\nlog:\n" << server_->Transcript();
      EXPECT_EQ(*got, want);
    }
  }

  std::string Listing() {
    EXPECT_TRUE(server_->WriteStdin("p\n"));
    return server_->NextLine().value_or("<none>");
  }

  // A session whose header names `ip`:`tcpPort`, welcomed and tuned to the
  // station, with its stream arriving at `udp`.
  std::unique_ptr<ControlClient> TunedThroughHeader(const Bytes& header, const std::string& ip, uint16_t tcpPort,
                                                    const UdpReceiver& udp) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(Concat(header, HelloBytes(udp.port()))));
    ExpectReply(*client, WelcomeBytes(1));
    EXPECT_TRUE(client->Send(SetStationBytes(0)));
    ExpectReply(*client, AnnounceBytes(kSong));
    const std::string id = Addr(ip, tcpPort);
    ExpectLog({"session id " + id + ": new client connected; expecting HELLO",
               "session id " + id + ": HELLO received; sending WELCOME, expecting SET_STATION",
               "session id " + Addr(ip, udp.port()) + ": received SET_STATION to station 0"});
    return client;
  }

  const uint16_t port_ = FreeTcpPort();
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// The header's client replaces the balancer everywhere: session id, AddrID,
// log lines, listing and the stream's destination. Nothing goes to the
// balancer's address.
TEST_F(ProxyProtocolTest, TrustedHeaderNamesTheClient) {
  Start("127.0.0.1");
  using MakeHeader = Bytes (*)(const std::string&, uint16_t, const std::string&, uint16_t);
  struct Case {
    std::string name;
    MakeHeader header;
    bool helloInSameWrite;
  };
  const std::vector<Case> cases = {
      {"v1, HELLO in the same write", ProxyV1, true},     {"v1, HELLO written after", ProxyV1, false},
      {"v2, HELLO in the same write", ProxyV2, true},     {"v2, HELLO written after", ProxyV2, false},
      {"v2 over IPv6, IPv4-mapped", ProxyV2Mapped, true},
  };
  uint16_t claimedPort = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++claimedPort;
    // The same port on both addresses, taken on the busy one first: a port
    // free on 127.0.0.1 is also free on 127.0.0.2, where nothing else binds.
    UdpReceiver balancerSide("127.0.0.1");
    UdpReceiver claimed(kClaimed, balancerSide.port());
    const Bytes header = c.header(kClaimed, claimedPort, "127.0.0.1", port_);
    auto client = Connect();
    const std::string id = Addr(kClaimed, claimedPort);
    const std::string addrId = Addr(kClaimed, claimed.port());
    if (c.helloInSameWrite) {
      ASSERT_TRUE(client->Send(Concat(header, HelloBytes(claimed.port()))));
    } else {
      // Not waiting in between: HELLO must still come within the header's
      // 100 ms.
      ASSERT_TRUE(client->Send(header));
      ASSERT_TRUE(client->Send(HelloBytes(claimed.port())));
    }
    ExpectReply(*client, WelcomeBytes(1));
    ExpectLog({"session id " + id + ": new client connected; expecting HELLO"});
    ExpectLog({"session id " + id + ": HELLO received; sending WELCOME, expecting SET_STATION"});
    ASSERT_TRUE(client->Send(SetStationBytes(0)));
    ExpectReply(*client, AnnounceBytes(kSong));
    ExpectLog({"session id " + addrId + ": received SET_STATION to station 0"});

    std::optional<Datagram> d = claimed.Receive();
    ASSERT_TRUE(d.has_value()) << "no datagram at the claimed address";
    EXPECT_EQ(d->bytes, Bytes(d->bytes.size(), 'a'));
    EXPECT_EQ(Listing(), "0," + kSong + "," + addrId);
    EXPECT_FALSE(balancerSide.Receive(milliseconds(300)).has_value()) << "a datagram went to the balancer";

    client->Close();
    ExpectLog({"session id " + addrId + ": error unmarshalling data: EOF",
               "session id " + addrId + ": client closed connection"});
  }
}

// A header that names nobody (the balancer's health checks, or a client the
// balancer cannot describe) leaves the balancer as the peer. Such a
// connection is welcomed, so a health check sees the server answer, but may
// not tune: its stream would go to the balancer's own host.
TEST_F(ProxyProtocolTest, HeadersNamingNobodyAreWelcomedButMayNotTune) {
  Start("127.0.0.1");
  const std::vector<std::pair<std::string, Bytes>> cases = {{"v1 UNKNOWN", ProxyV1Unknown()},
                                                            {"v2 LOCAL", ProxyV2Local()}};
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    UdpReceiver udp;
    auto client = Connect();
    const std::string id = client->address();
    const std::string addrId = Addr("127.0.0.1", udp.port());
    ASSERT_TRUE(client->Send(Concat(header, HelloBytes(udp.port()))));
    ExpectReply(*client, WelcomeBytes(1));
    ASSERT_TRUE(client->Send(SetStationBytes(0)));
    ExpectReply(*client, InvalidCommandBytes("a connection whose proxy header names no client cannot tune to a "
                                             "station"));
    ExpectClosedSilently(*client);
    ExpectLog({"session id " + id + ": new client connected; expecting HELLO",
               "session id " + id + ": HELLO received; sending WELCOME, expecting SET_STATION",
               "session id " + addrId +
                   ": received SET_STATION on a connection that names no client, sending "
                   "INVALID_COMMAND; closing connection",
               "session id " + addrId + ": client closed connection"});
    EXPECT_FALSE(udp.Receive(milliseconds(300)).has_value()) << "a datagram went to the balancer";
    EXPECT_EQ(Listing(), "0," + kSong);

    // A health check: HELLO, WELCOME, hang up.
    auto check = Connect();
    ASSERT_TRUE(check->Send(Concat(header, HelloBytes(9))));
    ExpectReply(*check, WelcomeBytes(1));
    check->Close();
    ExpectLog({"session id " + check->address() + ": new client connected; expecting HELLO",
               "session id " + check->address() + ": HELLO received; sending WELCOME, expecting SET_STATION",
               "session id 127.0.0.1:9: error unmarshalling data: EOF",
               "session id 127.0.0.1:9: client closed connection"});

    // A check that hangs up right after its header.
    auto bare = Connect();
    ASSERT_TRUE(bare->Send(header));
    bare->Close();
    ExpectLog({"session id " + bare->address() + ": new client connected; expecting HELLO",
               "session id " + bare->address() + ": error unmarshalling data: EOF"});
  }
}

// A missing, malformed, oversized or non-IPv4 header, or one that comes too
// late, ends that connection with its own log line and no WELCOME; a tuned
// listener behind the same balancer plays on.
TEST_F(ProxyProtocolTest, BadHeadersEndOnlyTheirOwnSession) {
  Start("127.0.0.1");
  UdpReceiver steadyUdp(kClaimed);
  auto steady = TunedThroughHeader(ProxyV2(kClaimed, 41000, "127.0.0.1", port_), kClaimed, 41000, steadyUdp);

  const std::string kTimeout = "<timeout>";
  Bytes longLine = ProxyV1Unknown();
  longLine.insert(longLine.end() - 2, 100, 'x');
  const Bytes v1 = ProxyV1(kClaimed, 41001, "127.0.0.1", port_);
  struct Case {
    std::string name;
    Bytes bytes;
    bool closeAfter;  // hang up after sending
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no header, HELLO first", HelloBytes(5000), false, "not a PROXY protocol header"},
      {"nothing at all", {}, false, kTimeout},
      {"half a header", Bytes(v1.begin(), v1.begin() + 20), false, kTimeout},
      {"half a header, then hang up", Bytes(v1.begin(), v1.begin() + 20), true, "EOF"},
      {"v1 TCP6", Text("PROXY TCP6 ::1 ::1 1 2\r\n"), false, "version 1 header: TCP6 is not IPv4"},
      {"v1 malformed address", ProxyV1("127.0.0.256", 1, "127.0.0.1", 2), false,
       "version 1 header: malformed source address"},
      {"v1 longer than 107 bytes", longLine, false, "version 1 header: no CR LF within 107 bytes"},
      {"v2 IPv6", ProxyV2Raw(0x21, 0x21, Bytes(36, 1)), false,
       "version 2 header: the client's IPv6 address is not IPv4-mapped"},
      {"v1 naming 0.0.0.0", ProxyV1("0.0.0.0", 1, "127.0.0.1", port_), false,
       "source address 0.0.0.0 is in 0.0.0.0/8, which names no host"},
      {"v2 naming a multicast group", ProxyV2("224.0.0.1", 1, "127.0.0.1", port_), false,
       "source address 224.0.0.1 is multicast"},
      {"v2 naming a reserved address", ProxyV2("240.0.0.1", 1, "127.0.0.1", port_), false,
       "source address 240.0.0.1 is reserved (240.0.0.0/4)"},
      {"v1 naming the broadcast address", Concat(ProxyV1("255.255.255.255", 1, "127.0.0.1", port_), HelloBytes(5000)),
       false, "source address 255.255.255.255 is the broadcast address"},
      {"v2 oversized", ProxyV2Raw(0x21, 0x11, Bytes(2000, 0)), false, "version 2 header: 2016 bytes, more than 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    const std::string error =
        c.error == kTimeout ? "read tcp 127.0.0.1:" + std::to_string(port_) + "->" + client->address() + ": i/o timeout"
                            : c.error;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client->Send(c.bytes));
    }
    if (c.closeAfter) {
      client->Close();
    } else {
      ExpectClosedSilently(*client);
    }
    ExpectLog({"session id " + client->address() + ": error reading proxy header: " + error});
  }

  // The tuned listener was not disturbed.
  steadyUdp.Drain();
  ASSERT_TRUE(steadyUdp.Receive().has_value());
  EXPECT_EQ(Listing(), "0," + kSong + "," + Addr(kClaimed, steadyUdp.port()));
}

// The header shares the first command's 100 ms: a header without HELLO is
// dropped like a silent client, and the time-out names the client.
TEST_F(ProxyProtocolTest, HeaderWithoutHelloTimesOut) {
  Start("127.0.0.1");
  auto client = Connect();
  ASSERT_TRUE(client->Send(ProxyV1(kClaimed, 41002, "127.0.0.1", port_)));
  ExpectClosedSilently(*client);
  const std::string id = Addr(kClaimed, 41002);
  ExpectLog({"session id " + id + ": new client connected; expecting HELLO",
             "session id " + id + ": error unmarshalling data: read tcp 127.0.0.1:" + std::to_string(port_) + "->" +
                 id + ": i/o timeout"});
}

// Anyone not on the list is served exactly as without a list: the header's
// first byte is no command, the connection closes, and the address it claims
// never receives a datagram. Otherwise any client could aim a station's
// stream at a third party.
TEST_F(ProxyProtocolTest, UntrustedPeerCannotClaimAnAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> servers = {
      {"no list", std::nullopt}, {"empty list", ""}, {"list of others", "127.0.0.2,10.0.0.0/8"}};
  for (const auto& [serverName, trusted] : servers) {
    SCOPED_TRACE(serverName);
    Start(trusted);
    for (bool v2 : {false, true}) {
      SCOPED_TRACE(v2 ? "v2" : "v1");
      UdpReceiver victim(kClaimed);
      auto client = Connect();
      const Bytes header =
          v2 ? ProxyV2(kClaimed, 41003, "127.0.0.1", port_) : ProxyV1(kClaimed, 41003, "127.0.0.1", port_);
      ASSERT_TRUE(client->Send(Concat(header, Concat(HelloBytes(victim.port()), SetStationBytes(0)))));
      ExpectClosedSilently(*client);
      ExpectLog({"session id " + client->address() + ": new client connected; expecting HELLO",
                 "session id " + client->address() + ": error unmarshalling data: invalid command type"});
      EXPECT_FALSE(victim.Receive(milliseconds(500)).has_value()) << "the claimed address got a datagram";
      EXPECT_EQ(Listing(), "0," + kSong);
    }
    server_.reset();
  }
}

struct StartOutcome {
  std::string output;
  std::string errors;  // standard error
  std::optional<int> status;
};

// Runs a server that is expected to stop at once, with `trusted` as
// VELMORA_TRUSTED_PROXIES (unset if nullopt) and a station whose file
// cannot be opened: what it printed and its exit status.
StartOutcome StartWithList(const std::optional<std::string>& trusted) {
  TempDir dir;
  dir.Symlink("missing-target", "a.bin");
  const std::string errors = dir.Path("stderr");
  ServerOptions options;
  // Through a shell, only to send standard error to a file.
  options.binary = "/bin/sh";
  options.args = {"-c", "exec \"$@\" 2>\"$0\"", errors, VELMORA_SERVER_BINARY, std::to_string(FreeTcpPort()), "*.bin"};
  options.workdir = dir.path();
  options.stdin_mode = StdinMode::kDevNull;
  if (trusted) options.env.push_back("VELMORA_TRUSTED_PROXIES=" + *trusted);
  ServerProcess server(std::move(options));
  StartOutcome o;
  o.output = server.ReadToEnd().value_or("<still running>");
  o.status = server.WaitExit();
  std::ifstream in(errors);
  o.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return o;
}

// A malformed list stops the server before it opens anything (here: before
// the station file whose opening would fail); an empty one is no list. A
// list in force is named once on standard error, as parsed.
TEST(TrustedListStartupTest, MalformedListStopsTheServerBeforeAnythingOpens) {
  const std::string kOpenError = "error opening file: open a.bin: no such file or directory\n";
  const std::string kInvalid = "invalid VELMORA_TRUSTED_PROXIES: ";
  const std::string kTrusting = "velmora: trusted load balancers: ";
  struct Case {
    std::optional<std::string> trusted;
    std::string output;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kOpenError, ""},
      {"", kOpenError, ""},
      {" ", kOpenError, ""},
      {"127.0.0.1, 10.0.0.0/8", kOpenError, kTrusting + "127.0.0.1, 10.0.0.0/8\n"},
      {"192.0.2.5/32,10.1.0.0/24", kOpenError, kTrusting + "192.0.2.5, 10.1.0.0/24\n"},
      {"10.0.0.300", kInvalid + "\"10.0.0.300\" is not an IPv4 address or CIDR block\n", ""},
      {"10.0.0.0/8,", kInvalid + "entry 2 is empty\n", ""},
      {"10.0.0.1/8", kInvalid + "\"10.0.0.1/8\" has host bits set (the block would be 10.0.0.0/8)\n", ""},
      {"balancer.example", kInvalid + "\"balancer.example\" is not an IPv4 address or CIDR block\n", ""},
      {"192.0.2.5,0.0.0.0/0", kInvalid + "\"0.0.0.0/0\" is wider than /8; list the balancers' own addresses\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted.value_or("<unset>"));
    StartOutcome o = StartWithList(c.trusted);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.errors, c.errors);
    EXPECT_EQ(o.status, 1);
  }
}

}  // namespace
}  // namespace velmora::testing
