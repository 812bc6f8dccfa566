// A station whose file read blocks (a FIFO fed by a live source that has
// paused), through the real binary: it holds up that station alone. New
// clients are welcomed and the other stations play on at full pace, and the
// blocked station plays what its source sends once it sends again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/channel/blocking_pool.h"
#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kChunks = 40, kSeed = 3;
constexpr int kWindowSeconds = 3;
constexpr double kMinRate = 12;  // of 16.1 datagrams a second

TEST(StalledStationTest, ABlockedReadHoldsUpOnlyItsStation) {
  TempDir dir;
  const std::string fifoPath = dir.Path("live.fifo");
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
  // Opened for writing (and reading, so that this open does not wait for a
  // reader) before the server starts: the server's own open then does not
  // wait for a writer either. Nothing is written yet.
  UniqueFd source(::open(fifoPath.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(source.valid());
  dir.WriteFile("steady.bin", StationFile(kChunks, kSeed));
  const uint16_t port = FreeTcpPort();
  ServerProcess server({std::to_string(port), "live.fifo", "steady.bin"}, dir.path());

  SteadyListener steady(port, 1, kChunks, kSeed);
  ASSERT_TRUE(steady.ok()) << server.Transcript();

  // A listener of the blocked station is welcomed and tuned: its broadcaster
  // serves requests while its reader waits.
  UdpReceiver liveUdp;
  ControlClient live(port);
  ASSERT_TRUE(live.Send(HelloBytes(liveUdp.port())));
  std::optional<Bytes> welcome = live.Read(3);
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(Hex(*welcome), Hex(WelcomeBytes(2)));
  ASSERT_TRUE(live.Send(SetStationBytes(0)));
  std::optional<Bytes> announce = live.Read(AnnounceBytes("live.fifo").size());
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(Hex(*announce), Hex(AnnounceBytes("live.fifo")));

  // New clients are welcomed, and the other station plays on, while the
  // blocked one sends nothing.
  const long before = steady.health().datagrams;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ControlClient client(port);
    UdpReceiver udp;
    ASSERT_TRUE(client.Send(HelloBytes(udp.port())));
    std::optional<Bytes> reply = client.Read(3, seconds(10));
    ASSERT_TRUE(reply.has_value()) << "client " << i << " got no WELCOME";
    EXPECT_EQ(Hex(*reply), Hex(WelcomeBytes(2)));
  }
  std::this_thread::sleep_until(start + seconds(kWindowSeconds));
  const long during = steady.health().datagrams - before;
  EXPECT_GE(during, static_cast<long>(kMinRate * kWindowSeconds))
      << during << " datagrams in " << kWindowSeconds << " s while another station's read was blocked";
  EXPECT_FALSE(liveUdp.Receive(milliseconds(0)).has_value()) << "the blocked station sent something";

  // The source sends again: the station plays it, chunk by chunk.
  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  ASSERT_EQ(::write(source.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  for (size_t at = 0; at < bytes.size(); at += 1024) {
    std::optional<Datagram> d = liveUdp.Receive();
    ASSERT_TRUE(d.has_value()) << "no datagram for offset " << at;
    const size_t n = std::min<size_t>(1024, bytes.size() - at);
    EXPECT_EQ(Hex(d->bytes),
              Hex(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n))));
  }
  EXPECT_FALSE(liveUdp.Receive(milliseconds(300)).has_value()) << "more than the source sent";

  const SteadyListener::Health health = steady.health();
  EXPECT_EQ(health.faults, 0) << health.first_fault;
  EXPECT_TRUE(server.Running());
}

// Many live sources that each sent once and then paused: they hold no thread
// while they wait (so they cannot use up the pool, or the process's
// threads, and leave a regular file's reads queued behind them), the regular
// station keeps its pace, and a new client is welcomed at once.
TEST(StalledStationTest, PausedSourcesHoldNoThreadAndTheRegularStationKeepsItsPace) {
  constexpr int kFifos = 20;
  TempDir dir;
  std::vector<UniqueFd> sources;
  std::vector<std::string> args = {""};
  for (int i = 0; i < kFifos; ++i) {
    const std::string name = "live" + std::to_string(i) + ".fifo";
    ASSERT_EQ(::mkfifo(dir.Path(name).c_str(), 0600), 0);
    sources.emplace_back(::open(dir.Path(name).c_str(), O_RDWR | O_CLOEXEC));  // see above
    ASSERT_TRUE(sources.back().valid());
    const std::string once(500, static_cast<char>('a' + i));
    ASSERT_EQ(::write(sources.back().get(), once.data(), once.size()), static_cast<ssize_t>(once.size()));
    args.push_back(name);
  }
  dir.WriteFile("steady.bin", StationFile(kChunks, kSeed));
  args.push_back("steady.bin");
  const uint16_t port = FreeTcpPort();
  args[0] = std::to_string(port);
  ServerProcess server(args, dir.path());

  SteadyListener steady(port, kFifos, kChunks, kSeed);
  ASSERT_TRUE(steady.ok()) << server.Transcript();
  std::this_thread::sleep_for(milliseconds(500));  // every source has sent its bytes and paused

  const long before = steady.health().datagrams;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds(1));
  ControlClient client(port);
  UdpReceiver udp;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send(HelloBytes(udp.port())));
  std::optional<Bytes> welcome = client.Read(3, seconds(20));
  const auto welcomed = std::chrono::steady_clock::now();
  ASSERT_TRUE(welcome.has_value()) << "no WELCOME";
  EXPECT_EQ(Hex(*welcome), Hex(WelcomeBytes(kFifos + 1)));
  EXPECT_LT(welcomed - asked, seconds(1))
      << "WELCOME took " << std::chrono::duration_cast<milliseconds>(welcomed - asked).count() << " ms";
  const ThreadSplit threads = ThreadsNamed(server.pid(), velmora::channel::BlockingPool::kThreadName);
  std::this_thread::sleep_until(start + seconds(kWindowSeconds));
  const long during = steady.health().datagrams - before;
  EXPECT_GE(during, static_cast<long>(kMinRate * kWindowSeconds))
      << during << " datagrams in " << kWindowSeconds << " s beside " << kFifos << " paused sources";
  // The regular station's reads, one after another, need one thread.
  EXPECT_LE(threads.named, 1) << "paused sources hold read threads";

  const SteadyListener::Health health = steady.health();
  EXPECT_EQ(health.faults, 0) << health.first_fault;
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace velmora::testing
