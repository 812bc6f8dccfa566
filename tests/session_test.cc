// Client sessions through the real binary: the wire exchange byte for byte,
// the log lines, the time limit, protocol violations, tuning and streaming.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

constexpr size_t kChunk = 1024;

// A file whose bytes differ from those of other files made with another
// `seed`, so that a datagram tells which station and offset it came from.
std::string FileBytes(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed * 101) % 256);
  return s;
}

// The datagrams a station sends for `file`, in order: 1024-byte chunks out of
// each 4096-byte block, the last chunk of the file shorter.
std::vector<Bytes> Chunks(const std::string& file) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < file.size(); at += kChunk) {
    size_t n = std::min(kChunk, file.size() - at);
    out.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
  }
  return out;
}

// Index of `d` among `chunks`, or -1.
int ChunkIndex(const std::vector<Bytes>& chunks, const Bytes& d) {
  auto it = std::find(chunks.begin(), chunks.end(), d);
  return it == chunks.end() ? -1 : static_cast<int>(it - chunks.begin());
}

// A running server with stations made from `files` (name and contents), in a
// directory of their own so that the song names are the bare file names.
class SessionTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> args = {std::to_string(port_)};
    for (const auto& [name, contents] : files) {
      dir_.WriteFile(name, contents);
      args.push_back(name);
    }
    server_ = std::make_unique<ServerProcess>(std::move(args), dir_.path());
  }

  void StartTwoStations() { Start({{"a.bin", kFileA}, {"b.bin", kFileB}}); }

  // Connects and checks the greeting line.
  std::unique_ptr<ControlClient> Connect() {
    auto client = std::make_unique<ControlClient>(port_);
    EXPECT_TRUE(client->connected());
    ExpectLog({"session id " + client->address() + ": new client connected; expecting HELLO"});
    return client;
  }

  // Connects and completes HELLO / WELCOME for `udpPort`.
  std::unique_ptr<ControlClient> Welcomed(uint16_t udpPort, uint16_t stations = 2) {
    auto client = Connect();
    EXPECT_TRUE(client->Send(HelloBytes(udpPort)));
    ExpectReply(*client, WelcomeBytes(stations));
    ExpectLog({"session id " + client->address() + ": HELLO received; sending WELCOME, expecting SET_STATION"});
    return client;
  }

  // Tunes a welcomed client and checks the ANNOUNCE and the log line.
  void Tune(ControlClient& client, const std::string& addr, uint16_t station, const std::string& song) {
    EXPECT_TRUE(client.Send(SetStationBytes(station)));
    ExpectReply(client, AnnounceBytes(song));
    ExpectLog({"session id " + addr + ": received SET_STATION to station " + std::to_string(station)});
  }

  void ExpectReply(ControlClient& client, const Bytes& want) {
    std::optional<Bytes> got = client.Read(want.size());
    ASSERT_TRUE(got.has_value()) << "no reply; wanted " << Hex(want);
    EXPECT_EQ(Hex(*got), Hex(want));
  }

  // The next log lines must be exactly `lines`.
  void ExpectLog(const std::vector<std::string>& lines) {
    for (const std::string& want : lines) {
      std::optional<std::string> got = server_->NextLine();
      ASSERT_TRUE(got.has_value()) << "no line; wanted: " << want << "\nlog:\n" << server_->Transcript();
      EXPECT_EQ(*got, want);
    }
  }

  // The station listing, as printed for "p".
  std::vector<std::string> Listing(size_t stations) {
    EXPECT_TRUE(server_->WriteStdin("p\n"));
    std::vector<std::string> lines;
    for (size_t i = 0; i < stations; ++i) lines.push_back(server_->NextLine().value_or("<none>"));
    return lines;
  }

  static std::string Addr(const UdpReceiver& udp) { return "127.0.0.1:" + std::to_string(udp.port()); }

  const std::string kFileA = FileBytes(5000, 1);
  const std::string kFileB = FileBytes(6000, 2);
  const uint16_t port_ = FreeTcpPort();
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SessionTest, NormalSessionFromHelloToClose) {
  StartTwoStations();
  UdpReceiver udp;
  auto client = Connect();
  const std::string first_id = client->address();
  ASSERT_TRUE(client->Send({0x00, static_cast<uint8_t>(udp.port() >> 8), static_cast<uint8_t>(udp.port())}));
  ExpectReply(*client, {0x00, 0x00, 0x02});
  ExpectLog({"session id " + first_id + ": HELLO received; sending WELCOME, expecting SET_STATION"});

  ASSERT_TRUE(client->Send({0x01, 0x00, 0x01}));
  ExpectReply(*client, {0x01, 0x05, 'b', '.', 'b', 'i', 'n'});
  ExpectLog({"session id " + Addr(udp) + ": received SET_STATION to station 1"});

  // Station 1's chunks, in order from wherever the station stood.
  const std::vector<Bytes> chunks = Chunks(kFileB);
  int last = -1;
  for (int i = 0; i < 4; ++i) {
    std::optional<Datagram> d = udp.Receive();
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    int index = ChunkIndex(chunks, d->bytes);
    ASSERT_GE(index, 0) << "not a chunk of station 1: " << d->bytes.size() << " bytes";
    if (last >= 0 && last + 1 < static_cast<int>(chunks.size())) {
      EXPECT_EQ(index, last + 1);
    }
    last = index;
  }

  client->Close();
  ExpectLog({"session id " + Addr(udp) + ": error unmarshalling data: EOF",
             "session id " + Addr(udp) + ": client closed connection"});
}

// The first command must begin within 100 ms; the client is then dropped
// without a reply and without a farewell line.
// A tuned client costs the server its control connection and nothing else:
// its datagrams leave through the server's one shared socket.
TEST_F(SessionTest, EachTunedClientCostsTheServerOneDescriptor) {
  StartTwoStations();
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<UdpReceiver>> udps;
  std::vector<std::unique_ptr<ControlClient>> clients;
  int withOne = 0;  // once the first is tuned, everything the server opens for itself is open
  for (int i = 0; i < kClients; ++i) {
    udps.push_back(std::make_unique<UdpReceiver>());
    clients.push_back(Welcomed(udps.back()->port()));
    Tune(*clients.back(), Addr(*udps.back()), static_cast<uint16_t>(i % 2), i % 2 ? "b.bin" : "a.bin");
    if (i == 0) withOne = OpenDescriptors(server_->pid());
  }
  for (auto& udp : udps) EXPECT_TRUE(udp->Receive().has_value());
  EXPECT_EQ(OpenDescriptors(server_->pid()), withOne + kClients - 1);

  clients.clear();
  int left = -1;
  for (int i = 0; i < 100 && left != withOne - 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    left = OpenDescriptors(server_->pid());
  }
  EXPECT_EQ(left, withOne - 1) << "descriptors left behind by clients that have gone";
}

TEST_F(SessionTest, SilentClientIsDroppedAfterTheHelloLimit) {
  StartTwoStations();
  const auto start = std::chrono::steady_clock::now();
  auto client = Connect();
  std::optional<Bytes> rest = client->ReadUntilClosed();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rest.has_value()) << "still open";
  EXPECT_EQ(Hex(*rest), "");
  EXPECT_GE(waited, milliseconds(100));
  ExpectLog({"session id " + client->address() + ": error unmarshalling data: read tcp 127.0.0.1:" +
             std::to_string(port_) + "->" + client->address() + ": i/o timeout"});
  // The next line belongs to the next client: no farewell for this one.
  auto next = Connect();
}

TEST_F(SessionTest, SetStationBeforeHelloEndsTheSession) {
  StartTwoStations();
  auto client = Connect();
  ASSERT_TRUE(client->Send(SetStationBytes(1)));
  std::optional<Bytes> rest = client->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value()) << "still open";
  EXPECT_EQ(Hex(*rest), "");
  ExpectLog({"session id " + client->address() + ": expected hello, received  &{StationNumber:1}"});
  auto next = Connect();
}

// HELLO and SET_STATION in one segment are two commands, not a bad length.
TEST_F(SessionTest, HelloAndSetStationInOneWrite) {
  StartTwoStations();
  UdpReceiver udp;
  auto client = Connect();
  ASSERT_TRUE(client->Send(Concat(HelloBytes(udp.port()), SetStationBytes(0))));
  ExpectReply(*client, Concat(WelcomeBytes(2), AnnounceBytes("a.bin")));
  ExpectLog({"session id " + client->address() + ": HELLO received; sending WELCOME, expecting SET_STATION",
             "session id " + Addr(udp) + ": received SET_STATION to station 0"});
  ASSERT_TRUE(udp.Receive().has_value());
}

// Every protocol violation after WELCOME: the reply (if any), the reason in
// the log, the connection closed, and the farewell line.
TEST_F(SessionTest, ViolationsAfterWelcomeEndTheSession) {
  StartTwoStations();
  struct Case {
    std::string name;
    Bytes command;  // sent after WELCOME; {} means: this client's HELLO again
    Bytes reply;
    std::string log;  // after "session id ADDR: "; "{}" is replaced by the UDP port
  };
  const std::string kInvalidStation = "server received a SET_STATION command with an invalid station number";
  Bytes duplicate = {0x02, 0x18};
  for (char c : std::string("received duplicate hello")) duplicate.push_back(static_cast<uint8_t>(c));
  Bytes invalid_station = {0x02, 0x44};
  for (char c : kInvalidStation) invalid_station.push_back(static_cast<uint8_t>(c));
  const std::vector<Case> cases = {
      {"duplicate hello", {}, duplicate, "received duplicate hello  &{UdpPort:{}}"},
      {"station equal to the count", SetStationBytes(2), invalid_station,
       "received request for invalid station, sending INVALID_COMMAND; closing connection"},
      {"station 65535", SetStationBytes(65535), invalid_station,
       "received request for invalid station, sending INVALID_COMMAND; closing connection"},
      {"unknown command type", {0x05, 0x00, 0x00}, {}, "error unmarshalling data: invalid command type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpReceiver udp;
    auto client = Welcomed(udp.port());
    ASSERT_TRUE(client->Send(c.command.empty() ? HelloBytes(udp.port()) : c.command));
    std::optional<Bytes> got = client->ReadUntilClosed();
    ASSERT_TRUE(got.has_value()) << "still open";
    EXPECT_EQ(Hex(*got), Hex(c.reply));
    std::string log = c.log;
    if (auto at = log.find("{}"); at != std::string::npos) log.replace(at, 2, std::to_string(udp.port()));
    ExpectLog({"session id " + Addr(udp) + ": " + log, "session id " + Addr(udp) + ": client closed connection"});
  }
}

// A retuned client gets the new station's ANNOUNCE and from then on only the
// new station's datagrams.
TEST_F(SessionTest, RetuningSwitchesTheStream) {
  StartTwoStations();
  UdpReceiver udp;
  auto client = Welcomed(udp.port());
  Tune(*client, Addr(udp), 0, "a.bin");
  const std::vector<Bytes> a = Chunks(kFileA);
  const std::vector<Bytes> b = Chunks(kFileB);
  std::optional<Datagram> d = udp.Receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(ChunkIndex(a, d->bytes), 0);

  Tune(*client, Addr(udp), 1, "b.bin");
  // Datagrams of station 0 sent before the switch may still be queued; once
  // one of station 1 arrives, no more of station 0 may follow.
  bool switched = false;
  for (int i = 0; i < 12; ++i) {
    d = udp.Receive();
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    const bool from_b = ChunkIndex(b, d->bytes) >= 0;
    if (switched) {
      EXPECT_TRUE(from_b) << "station 0 after station 1, datagram " << i;
    }
    ASSERT_TRUE(from_b || ChunkIndex(a, d->bytes) >= 0) << "unknown datagram";
    switched = switched || from_b;
  }
  EXPECT_TRUE(switched);
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"0,a.bin", "1,b.bin," + Addr(udp)}));
}

// Two clients behind one address that announce the same UDP port share one
// AddrID. When the later one tunes and leaves, it takes the shared listener
// entry with it; the earlier one, tuning next, must still get its stream,
// not an ANNOUNCE and silence.
TEST_F(SessionTest, AClientWhoseNamesakeLeftStillGetsItsStream) {
  const std::string file = FileBytes(200 * kChunk, 3);  // no wrap during the test
  Start({{"long.bin", file}});
  UdpReceiver udp;
  auto a = Welcomed(udp.port(), 1);
  auto b = Welcomed(udp.port(), 1);
  Tune(*b, Addr(udp), 0, "long.bin");
  b->Close();
  ExpectLog({"session id " + Addr(udp) + ": error unmarshalling data: EOF",
             "session id " + Addr(udp) + ": client closed connection"});
  udp.Drain();
  Tune(*a, Addr(udp), 0, "long.bin");
  const std::vector<Bytes> chunks = Chunks(file);
  std::vector<Datagram> got;
  for (int i = 0; i < 16; ++i) {
    std::optional<Datagram> d = udp.Receive();
    ASSERT_TRUE(d.has_value()) << "datagram " << i << ": the stream never came";
    got.push_back(std::move(*d));
  }
  const int first = ChunkIndex(chunks, got.front().bytes);
  ASSERT_GE(first, 0);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(ChunkIndex(chunks, got[i].bytes), first + static_cast<int>(i)) << "datagram " << i;
  }
  const auto span = std::chrono::duration_cast<milliseconds>(got.back().arrived - got.front().arrived);
  EXPECT_LE(static_cast<double>(span.count()) / static_cast<double>(got.size() - 1), 120.0) << "not at the pace";
  EXPECT_EQ(Listing(1), (std::vector<std::string>{"0,long.bin," + Addr(udp)}));
}

// Datagrams arrive at the announced port at the station's pace: one chunk
// every 62 ms. Judged on the mean over many ticks, with room for a busy
// machine.
TEST_F(SessionTest, DatagramsArriveAtTheStationsPace) {
  const std::string file = FileBytes(200 * kChunk, 3);  // no wrap during the test
  Start({{"long.bin", file}});
  UdpReceiver udp;
  auto client = Welcomed(udp.port(), 1);
  Tune(*client, Addr(udp), 0, "long.bin");
  const std::vector<Bytes> chunks = Chunks(file);
  std::vector<Datagram> got;
  for (int i = 0; i < 25; ++i) {
    std::optional<Datagram> d = udp.Receive();
    ASSERT_TRUE(d.has_value()) << "datagram " << i;
    got.push_back(std::move(*d));
  }
  const int first = ChunkIndex(chunks, got.front().bytes);
  ASSERT_GE(first, 0);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes.size(), kChunk);
    EXPECT_EQ(ChunkIndex(chunks, got[i].bytes), first + static_cast<int>(i)) << "datagram " << i;
  }
  const auto span = std::chrono::duration_cast<milliseconds>(got.back().arrived - got.front().arrived);
  const double mean = static_cast<double>(span.count()) / static_cast<double>(got.size() - 1);
  EXPECT_GE(mean, 50.0) << "datagrams come too fast";
  EXPECT_LE(mean, 120.0) << "datagrams come too slowly";
}

// When the song starts over, the client is told with an ANNOUNCE, and the
// datagrams start again from the beginning of the file.
TEST_F(SessionTest, AnnouncesWhenTheSongWraps) {
  const std::string file = FileBytes(2500, 4);  // chunks of 1024, 1024, 452
  // Longer than any short-string buffer, as real paths are.
  const std::string song = "a-song-with-a-rather-long-name.bin";
  Start({{song, file}});
  UdpReceiver udp;
  auto client = Welcomed(udp.port(), 1);
  Tune(*client, Addr(udp), 0, song);
  const std::vector<Bytes> chunks = Chunks(file);
  // Wait for the song's last chunk; the next datagram must be its first,
  // and the ANNOUNCE must come between them.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10) << "the last chunk never came";
    std::optional<Datagram> d = udp.Receive();
    ASSERT_TRUE(d.has_value());
    if (ChunkIndex(chunks, d->bytes) == 2) break;
  }
  ExpectReply(*client, AnnounceBytes(song));
  std::optional<Datagram> d = udp.Receive();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(ChunkIndex(chunks, d->bytes), 0);
}

// The listener is detached before the farewell line: once it is printed, the
// listing no longer shows the client.
TEST_F(SessionTest, ClosedClientLeavesTheListingBeforeItsFarewell) {
  StartTwoStations();
  UdpReceiver udp;
  auto client = Welcomed(udp.port());
  Tune(*client, Addr(udp), 0, "a.bin");
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"0,a.bin," + Addr(udp), "1,b.bin"}));
  client->Close();
  ExpectLog({"session id " + Addr(udp) + ": error unmarshalling data: EOF",
             "session id " + Addr(udp) + ": client closed connection"});
  EXPECT_EQ(Listing(2), (std::vector<std::string>{"0,a.bin", "1,b.bin"}));
}

}  // namespace
}  // namespace velmora::testing
