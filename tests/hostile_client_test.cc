// Hostile clients against the real server, one row per behaviour, each with
// the outcome the protocol gives it. One server runs all rows, and a steady
// listener on another station must receive every byte in order throughout;
// after each row the server must be back to the descriptors it held before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/hostile_rows.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 40;
constexpr uint16_t kSteadyStation = 0;
constexpr uint16_t kEmptyStation = 1;
constexpr uint16_t kOtherStation = 2;
constexpr int kStations = 3;
const std::string kInvalidStation = "server received a SET_STATION command with an invalid station number";

// A control connection whose receive buffer is as small as the system
// allows, for a client that never reads.
UniqueFd ConnectWithTinyReceiveBuffer(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int size = 1;  // the system raises it to its minimum
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

bool SendAll(int fd, const Bytes& b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

void Reset(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    dir_.WriteFile("steady.bin", StationFile(kChunks, 0));
    dir_.WriteFile(emptySong_, "");
    dir_.WriteFile("other.bin", StationFile(kChunks, 2));
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{std::to_string(port_), "steady.bin", emptySong_, "other.bin"}, dir_.path());
    ASSERT_TRUE(ConnectTcp(port_).valid());
    steady_ = std::make_unique<SteadyListener>(port_, kSteadyStation, kChunks, 0);
    ASSERT_TRUE(steady_->ok());
    std::this_thread::sleep_for(milliseconds(300));
    baseline_fds_ = OpenDescriptors(server_->pid());
  }

  std::unique_ptr<ControlClient> Welcomed(uint16_t udpPort) {
    auto c = std::make_unique<ControlClient>(port_);
    EXPECT_TRUE(c->Send(HelloBytes(udpPort)));
    EXPECT_EQ(c->Read(3), WelcomeBytes(kStations));
    return c;
  }

  // How long the server takes to close a connection that sends `bytes`
  // (in one write each, `gap` apart), and what it sent before closing.
  struct Closed {
    std::optional<Bytes> got;
    double seconds = 0;
  };
  Closed SendAndAwaitClose(const std::vector<Bytes>& writes, milliseconds gap) {
    ControlClient c(port_);
    const auto start = Clock::now();
    for (size_t i = 0; i < writes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      c.Send(writes[i]);
    }
    Closed out;
    out.got = c.ReadUntilClosed(seconds(10));
    out.seconds = SecondsSince(start);
    return out;
  }

 public:
  // The rows, one per hostile behaviour; each returns its outcome.
  std::string SilentAfterConnect();
  std::string OneByteAtATimeWithinLimit();
  std::string OneByteAtATimeBeyondLimit();
  std::string EveryInvalidCommandType();
  std::string StationNumber65535();
  std::string FloodOfRetunes();
  std::string HelloWithUdpPortZero();
  std::string ThousandsLeftSilent();
  std::string FloodsWithoutReadingThenResets();
  std::string NeverReadsWhileEmptyStationLoops();

 protected:
  const std::string emptySong_ = "empty-" + std::string(200, 'e') + ".bin";  // a long ANNOUNCE every tick
  uint16_t port_ = 0;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<SteadyListener> steady_;
  int baseline_fds_ = 0;
};

std::string HostileClientTest::SilentAfterConnect() {
  double slowest = 0, fastest = 1e9;
  for (int i = 0; i < 5; ++i) {
    Closed c = SendAndAwaitClose({}, {});
    EXPECT_EQ(c.got, Bytes{}) << "no WELCOME, closed";
    slowest = std::max(slowest, c.seconds);
    fastest = std::min(fastest, c.seconds);
  }
  EXPECT_GE(fastest, 0.09);
  EXPECT_LT(slowest, 5.0);
  EXPECT_TRUE(server_->WaitForLine([](const std::string& l) {
    return l.find(": error unmarshalling data: read tcp 127.0.0.1:") != std::string::npos &&
           l.ends_with(": i/o timeout");
  }));
  char out[96];
  std::snprintf(out, sizeof out, "dropped without WELCOME after %.0f-%.0f ms", fastest * 1000, slowest * 1000);
  return out;
}

std::string HostileClientTest::OneByteAtATimeWithinLimit() {
  UdpReceiver udp;
  ControlClient c(port_);
  for (uint8_t b : HelloBytes(udp.port())) {
    std::this_thread::sleep_for(milliseconds(30));
    c.Send({b});
  }
  EXPECT_EQ(c.Read(3), WelcomeBytes(kStations));
  for (uint8_t b : SetStationBytes(kOtherStation)) {
    std::this_thread::sleep_for(milliseconds(30));
    c.Send({b});
  }
  EXPECT_EQ(c.Read(2 + 9), AnnounceBytes("other.bin"));
  EXPECT_TRUE(udp.Receive(seconds(5)).has_value());
  return "HELLO and SET_STATION 30 ms apart per byte: WELCOME, ANNOUNCE, datagrams";
}

std::string HostileClientTest::OneByteAtATimeBeyondLimit() {
  Closed before = SendAndAwaitClose({{0x00}, {0x13}, {0x88}}, milliseconds(300));
  EXPECT_EQ(before.got, Bytes{});

  auto c = Welcomed(5000);
  c->Send({0x01});
  std::this_thread::sleep_for(milliseconds(300));
  c->Send({0x00});
  EXPECT_EQ(c->ReadUntilClosed(seconds(10)), Bytes{});
  return "dropped with \"i/o timeout\" before and after HELLO, no reply";
}

std::string HostileClientTest::EveryInvalidCommandType() {
  int closed_silently = 0;
  for (int type = 2; type <= 255; ++type) {
    const Bytes cmd = {static_cast<uint8_t>(type), 0x00, 0x01};
    Closed before = SendAndAwaitClose({cmd}, {});
    auto c = Welcomed(5000);
    c->Send(cmd);
    std::optional<Bytes> after = c->ReadUntilClosed(seconds(10));
    if (before.got == Bytes{} && after == Bytes{}) ++closed_silently;
  }
  EXPECT_EQ(closed_silently, 254);
  // Each session logged why it ended (the output may trail the closes).
  const auto logged = [&] {
    const std::string transcript = server_->Transcript();
    const std::string line = ": error unmarshalling data: invalid command type\n";
    size_t n = 0;
    for (size_t at = transcript.find(line); at != std::string::npos; at = transcript.find(line, at + 1)) ++n;
    return n;
  };
  const auto deadline = Clock::now() + seconds(10);
  while (logged() < 2 * 254u && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(logged(), 2 * 254u);
  return "types 2..255, before and after HELLO: \"invalid command type\", closed without reply (" +
         std::to_string(closed_silently) + "/254)";
}

std::string HostileClientTest::StationNumber65535() {
  auto c = Welcomed(5000);
  c->Send(SetStationBytes(65535));
  EXPECT_EQ(c->ReadUntilClosed(seconds(10)), InvalidCommandBytes(kInvalidStation));
  return "INVALID_COMMAND (length 68), closed";
}

std::string HostileClientTest::FloodOfRetunes() {
  constexpr int kRetunes = 3000;
  UdpReceiver udp;
  auto c = Welcomed(udp.port());
  Bytes flood;
  for (int i = 0; i < kRetunes; ++i) {
    Bytes one = SetStationBytes(i % 2 ? kOtherStation : kSteadyStation);
    flood.insert(flood.end(), one.begin(), one.end());
  }
  const auto start = Clock::now();
  EXPECT_TRUE(c->Send(flood));
  // Every retune is answered; wraps of either song may add announcements.
  int announces = 0;
  while (announces < kRetunes) {
    std::optional<Bytes> head = c->Read(2, seconds(30));
    if (!head || (*head)[0] != 1 || !c->Read((*head)[1], seconds(30))) break;
    ++announces;
  }
  const double took = SecondsSince(start);
  EXPECT_EQ(announces, kRetunes);
  // Still tuned to the last station asked for, and it streams. A wrap's
  // ANNOUNCE looks like a retune's, so the count can reach kRetunes while the
  // last retunes are still on their way: look again until they have landed.
  const std::string address = "127.0.0.1:" + std::to_string(udp.port());
  bool listed = false;
  for (const auto deadline = Clock::now() + seconds(5); !listed && Clock::now() < deadline;) {
    const std::vector<std::string> listing = SortedListing(*server_, kStations);
    if (listing.size() != static_cast<size_t>(kStations)) break;  // no listing at all: fails below
    listed = listing[kOtherStation].find(address) != std::string::npos;
    if (!listed) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(listed) << address << " is not listed on station " << kOtherStation;
  EXPECT_TRUE(udp.Receive(seconds(5)).has_value());
  char out[96];
  std::snprintf(out, sizeof out, "%d retunes in one write: %d ANNOUNCEs in %.2f s, still streaming", kRetunes,
                announces, took);
  return out;
}

std::string HostileClientTest::HelloWithUdpPortZero() {
  auto c = Welcomed(0);
  c->Send(SetStationBytes(kOtherStation));
  std::optional<Bytes> reply = c->Read(2 + 9, seconds(5));
  EXPECT_EQ(reply, AnnounceBytes("other.bin"));
  const std::vector<std::string> listing = SortedListing(*server_, kStations);
  const bool listed = listing.size() == kStations && listing[kOtherStation].find("127.0.0.1:0") != std::string::npos;
  EXPECT_TRUE(listed);
  c.reset();
  return reply == AnnounceBytes("other.bin") ? "WELCOME, tuned as 127.0.0.1:0 (datagrams go nowhere), ANNOUNCE"
                                             : "no ANNOUNCE";
}

std::string HostileClientTest::ThousandsLeftSilent() {
  constexpr int kClients = 2000;
  std::vector<std::unique_ptr<ControlClient>> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<ControlClient>(port_, seconds(5)));
  const double opening = SecondsSince(start);
  int dropped = 0;
  for (auto& c : clients) {
    if (c->ReadUntilClosed(seconds(20)) == Bytes{}) ++dropped;
  }
  const double all_dropped = SecondsSince(start);
  EXPECT_EQ(dropped, kClients);
  char out[128];
  std::snprintf(out, sizeof out, "%d opened in %.2f s; all dropped without WELCOME %.2f s after the first", dropped,
                opening, all_dropped);
  return out;
}

std::string HostileClientTest::FloodsWithoutReadingThenResets() {
  constexpr int kRetunes = 30000;  // ~6 MB of ANNOUNCEs: more than any send buffer grows to
  const Bytes announce = AnnounceBytes(emptySong_);
  auto witness = Welcomed(6003);
  witness->Send(SetStationBytes(kEmptyStation));
  EXPECT_EQ(witness->Read(announce.size()), announce);

  // Built before connecting: HELLO must still come within 100 ms.
  Bytes flood = HelloBytes(6004);
  for (int i = 0; i < kRetunes; ++i) {
    const Bytes one = SetStationBytes(kEmptyStation);
    flood.insert(flood.end(), one.begin(), one.end());
  }
  UniqueFd bad = ConnectWithTinyReceiveBuffer(port_);
  // All of it fits in the socket buffers on the way, so the send completes
  // even once the server stops reading; the time limit is a safety net.
  const timeval limit{10, 0};
  ::setsockopt(bad.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  EXPECT_TRUE(SendAll(bad.get(), flood));
  // The session blocks writing its replies, the forwarder behind it, and the
  // station behind the forwarder: the witness falls silent.
  bool stalled = false;
  const auto start = Clock::now();
  while (!stalled && SecondsSince(start) < 60) stalled = !witness->Read(announce.size(), seconds(1));
  EXPECT_TRUE(stalled);

  // Once the client resets, its pending and queued writes fail, the session
  // ends and the station plays on.
  Reset(bad.get());
  bad.reset();
  int heard = 0;
  for (int i = 0; i < 10; ++i) heard += witness->Read(announce.size(), seconds(5)).has_value();
  EXPECT_EQ(heard, 10);
  // The commands already received are still served (their replies fail at
  // once) before the session reads the reset.
  EXPECT_TRUE(server_->WaitForLine("session id 127.0.0.1:6004: client closed connection", seconds(60)));
  return stalled && heard == 10 ? "station stalled behind it; after the reset it resumed and the session ended"
                                : "station did not recover";
}

std::string HostileClientTest::NeverReadsWhileEmptyStationLoops() {
  const Bytes announce = AnnounceBytes(emptySong_);
  // A well-behaved witness on the same station shows when it stalls.
  auto witness = Welcomed(6001);
  witness->Send(SetStationBytes(kEmptyStation));
  EXPECT_EQ(witness->Read(announce.size()), announce);

  UniqueFd slow = ConnectWithTinyReceiveBuffer(port_);
  EXPECT_TRUE(slow.valid());
  EXPECT_TRUE(SendAll(slow.get(), Concat(HelloBytes(6002), SetStationBytes(kEmptyStation))));
  const auto tuned = Clock::now();

  // The witness hears an announcement every tick until the slow client's
  // buffers fill and the station waits on its forwarder. The server's send
  // buffer grows to megabytes on its own, so at a few KiB per second that
  // takes minutes: CI watches for a while, VELMORA_SLOW_READER_SECONDS as
  // long as it takes.
  const char* limit = std::getenv("VELMORA_SLOW_READER_SECONDS");
  const double watch = limit ? std::atof(limit) : 8.0;
  int heard = 0;
  Clock::time_point last = tuned;
  while (SecondsSince(tuned) < watch) {
    if (!witness->Read(announce.size(), seconds(2))) break;
    ++heard;
    last = Clock::now();
  }
  const double quiet_for = SecondsSince(last);
  const bool stalled = quiet_for >= 2;
  const double felt = std::chrono::duration<double>(last - tuned).count();
  // Until then the slow client's station played at full pace.
  EXPECT_GE(heard, static_cast<int>(felt / 0.062 * 0.5) - 2);

  // Meanwhile other stations play on: the steady listener (checked by the
  // caller) and a newcomer on a third station.
  UdpReceiver udp;
  auto newcomer = Welcomed(udp.port());
  newcomer->Send(SetStationBytes(kOtherStation));
  EXPECT_EQ(newcomer->Read(2 + 9), AnnounceBytes("other.bin"));
  int datagrams = 0;
  for (int i = 0; i < 10; ++i) datagrams += udp.Receive(seconds(5)).has_value();
  EXPECT_EQ(datagrams, 10);

  // Once the slow client goes, its station resumes.
  Reset(slow.get());
  slow.reset();
  witness->Read(announce.size(), seconds(5));  // may be cut at any byte: resync below
  bool resumed = false;
  for (int i = 0; i < 50 && !resumed; ++i) {
    std::optional<Bytes> b = witness->Read(1, seconds(5));
    resumed = b && (*b)[0] == 1;
  }
  EXPECT_TRUE(resumed);
  char out[240];
  std::snprintf(out, sizeof out,
                "%zu-byte ANNOUNCE every tick: %s %.1f s after tuning (%d announcements, ~%zu KiB unread); other "
                "stations untouched; station playing again once the client left",
                announce.size(), stalled ? "station stalled" : "not felt yet", felt, heard,
                heard * announce.size() / 1024);
  return out;
}

TEST_F(HostileClientTest, EveryRowEndsAsSpecifiedAndTheSteadyListenerPlaysOn) {
  RunHostileRows(
      {
          {"silence after connect", [this] { return SilentAfterConnect(); }},
          {"one byte at a time, within 100 ms", [this] { return OneByteAtATimeWithinLimit(); }},
          {"one byte at a time, beyond 100 ms", [this] { return OneByteAtATimeBeyondLimit(); }},
          {"every invalid command type", [this] { return EveryInvalidCommandType(); }},
          {"StationNumber 65535", [this] { return StationNumber65535(); }},
          {"flood of retunes", [this] { return FloodOfRetunes(); }},
          {"HELLO with UDP port 0", [this] { return HelloWithUdpPortZero(); }},
          {"thousands left silent", [this] { return ThousandsLeftSilent(); }},
          {"floods retunes, never reads, resets", [this] { return FloodsWithoutReadingThenResets(); }},
          {"never reads, empty station loops", [this] { return NeverReadsWhileEmptyStationLoops(); }},
      },
      *server_, *steady_, baseline_fds_);
  EXPECT_TRUE(server_->Running());
}

}  // namespace
}  // namespace velmora::testing
