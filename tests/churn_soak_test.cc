// A bounded soak: thousands of short-lived clients connect, tune, retune,
// close politely, reset abruptly, vanish mid-command or stay silent before
// HELLO, while steady listeners keep playing. Afterwards the steady
// listeners must have received every byte in order, and the server must
// hold what it held before: the same descriptors and threads, the same
// listing, and (outside sanitizer builds) no more memory than after warm-up.
//
// VELMORA_SOAK_SECONDS sets the length (default 20 s, which CI runs).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/channel/blocking_pool.h"
#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 3;
constexpr int kChunks = 40;            // about 2.5 s per song, so songs wrap often
constexpr int kConcurrent = 64;        // churning clients at any moment
constexpr int kSourceAddresses = 200;  // 127.0.0.2 .. 127.0.0.201
constexpr auto kClientDeadline = std::chrono::seconds(20);

enum class Behaviour { kPolite, kReset, kRetuneThenReset, kVanishMidCommand, kSilentUntilDropped, kGiveUpBeforeHello };
constexpr int kBehaviours = 6;
const char* const kBehaviourNames[] = {"close politely after tuning", "reset (SO_LINGER 0) after tuning",
                                       "retune 5 times, then reset",  "vanish mid-command",
                                       "silent until dropped",        "close before HELLO"};

struct Tally {
  int started = 0;
  int finished = 0;
  int stuck = 0;                      // passed their deadline
  int welcomed = 0;                   // got past HELLO
  std::map<std::string, int> faults;  // what went wrong, by kind
  int by_behaviour[kBehaviours] = {};
};

// The churning clients, all on one io_context in this thread.
class Churn {
 public:
  Churn(uint16_t port, std::vector<uint16_t> udpPorts) : port_(port), udpPorts_(std::move(udpPorts)) {}

  // Runs clients, `kConcurrent` at a time, until `seconds` have passed.
  Tally Run(double seconds) {
    tally_ = {};
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < kConcurrent; ++i) asio::co_spawn(io_, Lane(until), asio::detached);
    io_.run();
    io_.restart();
    return tally_;
  }

 private:
  asio::awaitable<void> Lane(Clock::time_point until) {
    while (Clock::now() < until) {
      const int n = next_++;
      const auto b = static_cast<Behaviour>(rng_() % kBehaviours);
      ++tally_.started;
      ++tally_.by_behaviour[static_cast<int>(b)];
      asio::steady_timer deadline(io_, kClientDeadline);
      const char* stage = "connecting";
      try {
        auto outcome = co_await (Client(n, b, &stage) || deadline.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
          ++tally_.stuck;
          Fault(std::string("stuck: ") + kBehaviourNames[static_cast<int>(b)] + ", " + stage);
        }
      } catch (const std::exception& e) {
        Fault(std::string(kBehaviourNames[static_cast<int>(b)]) + ": " + e.what());
      }
      ++tally_.finished;
    }
  }

  void Fault(const std::string& what) { ++tally_.faults[what]; }

  // One client from connect to close. Each client has a source address and
  // UDP port pair of its own among the clients running at the same time.
  // `stage` tells how far it got.
  asio::awaitable<void> Client(int n, Behaviour b, const char** stage) {
    tcp::socket s(io_);
    s.open(tcp::v4());
    const auto source = asio::ip::address_v4(static_cast<uint32_t>(0x7F000002 + n % kSourceAddresses));
    s.bind({source, 0});
    co_await s.async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
    const uint16_t udpPort = udpPorts_[(n / kSourceAddresses) % udpPorts_.size()];
    *stage = "connected";

    if (b == Behaviour::kSilentUntilDropped) {
      // The server must drop it after its 100 ms without a word.
      uint8_t byte;
      auto [ec, got] =
          co_await s.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
      if (!ec || got != 0) Fault("silent client got bytes");
      co_return;
    }
    if (b == Behaviour::kGiveUpBeforeHello) {
      co_await Pause(rng_() % 80);
      co_return;  // the socket closes politely
    }

    *stage = "awaiting WELCOME";
    co_await Send(s, HelloBytes(udpPort));
    Bytes welcome = co_await Read(s, 3);
    if (welcome != WelcomeBytes(kStations)) co_return Fault("bad WELCOME");
    ++tally_.welcomed;

    if (b == Behaviour::kVanishMidCommand) {
      Bytes part = SetStationBytes(static_cast<uint16_t>(rng_() % kStations));
      part.resize(1 + rng_() % 2);
      co_await Send(s, part);
      if (rng_() % 2) s.set_option(tcp::socket::linger(true, 0));
      co_return;
    }

    const int tunings = b == Behaviour::kRetuneThenReset ? 5 : 1 + static_cast<int>(rng_() % 2);
    *stage = "awaiting ANNOUNCE";
    for (int i = 0; i < tunings; ++i) {
      co_await Send(s, SetStationBytes(static_cast<uint16_t>(rng_() % kStations)));
      const bool announced = co_await ReadAnnounce(s);
      if (!announced) co_return Fault("no ANNOUNCE after SET_STATION");
    }
    *stage = "listening";
    co_await Pause(rng_() % 200);  // listen for a moment
    if (b != Behaviour::kPolite) s.set_option(tcp::socket::linger(true, 0));
  }

  asio::awaitable<void> Pause(unsigned ms) {
    asio::steady_timer t(io_, milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
  }

  static asio::awaitable<void> Send(tcp::socket& s, Bytes bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  }

  static asio::awaitable<Bytes> Read(tcp::socket& s, size_t n) {
    Bytes b(n);
    co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
    co_return b;
  }

  // An ANNOUNCE, whatever its name: a song that wraps just as the client
  // tunes may announce itself before the tuning's own reply.
  static asio::awaitable<bool> ReadAnnounce(tcp::socket& s) {
    Bytes head = co_await Read(s, 2);
    if (head[0] != 1) co_return false;
    co_await Read(s, head[1]);
    co_return true;
  }

  asio::io_context io_;
  const uint16_t port_;
  const std::vector<uint16_t> udpPorts_;
  std::mt19937 rng_{20261215};
  int next_ = 0;
  Tally tally_;
};

// UDP sockets on every local address for the churning clients to name as
// their ports; nobody reads them, so their datagrams are simply dropped.
class UdpSink {
 public:
  explicit UdpSink(int count) {
    for (int i = 0; i < count; ++i) {
      socks_.emplace_back(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      socks_.back().set_option(asio::socket_base::receive_buffer_size(4096));
      ports_.push_back(socks_.back().local_endpoint().port());
    }
  }
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  asio::io_context io_;
  std::vector<asio::ip::udp::socket> socks_;
  std::vector<uint16_t> ports_;
};

void ExpectHealthy(SteadyListener& l, const std::string& who) {
  SteadyListener::Health h = l.health();
  EXPECT_GT(h.datagrams, 0) << who;
  EXPECT_EQ(h.faults, 0) << who << ": " << h.first_fault;
}

TEST(ChurnSoakTest, ServerReturnsToBaselineAndSteadyListenersLoseNothing) {
  const int seconds = SoakSeconds(20);
  TempDir dir;
  std::vector<std::string> args = {std::to_string(FreeTcpPort())};
  for (int k = 0; k < kStations; ++k) {
    // Appended rather than "s" + std::to_string(k): g++ 12 at -O3 reports a
    // false -Wrestrict for a literal added to a temporary string.
    args.push_back(std::string("s").append(std::to_string(k)).append(".bin"));
    dir.WriteFile(args.back(), StationFile(kChunks, k));
  }
  const auto port = static_cast<uint16_t>(std::stoi(args[0]));
  ServerProcess server(args, dir.path());
  ASSERT_TRUE(ConnectTcp(port).valid());

  std::vector<std::unique_ptr<SteadyListener>> steady;
  for (int k = 0; k < kStations; ++k) {
    steady.push_back(std::make_unique<SteadyListener>(port, k, kChunks, k));
    ASSERT_TRUE(steady.back()->ok()) << "steady listener " << k;
  }
  const pid_t pid = server.pid();
  // Let the connect probe's session end before taking the baseline.
  std::this_thread::sleep_for(milliseconds(500));
  const int fds_before = OpenDescriptors(pid);
  // The blocking pool's threads come and go with the station reads that
  // happen to overlap; every other thread is fixed.
  const std::string pool = channel::BlockingPool::kThreadName;
  const int threads_before = ThreadsNamed(pid, pool).others;
  const std::vector<std::string> listing_before = SortedListing(server, kStations);
  ASSERT_EQ(listing_before.size(), static_cast<size_t>(kStations));

  UdpSink sink(64);
  Churn churn(port, sink.ports());
  const double warmup = std::max(2.0, seconds * 0.2);
  const auto start = Clock::now();
  Tally warm = churn.Run(warmup);
  const long rss_warm = ResidentKib(pid);
  Tally main = churn.Run(seconds - warmup);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const int fds_after = WaitForDescriptors(pid, fds_before, std::chrono::seconds(30));
  const long rss_after = ResidentKib(pid);
  const std::vector<std::string> listing_after = SortedListing(server, kStations);

  const int clients = warm.started + main.started;
  std::printf("soak: %d clients in %.1f s (%d concurrent)\n", clients, elapsed, kConcurrent);
  for (int b = 0; b < kBehaviours; ++b) {
    std::printf("  %-34s %d\n", kBehaviourNames[b], warm.by_behaviour[b] + main.by_behaviour[b]);
  }
  std::printf("descriptors %d -> %d, threads %d -> %d, resident KiB %ld after warm-up -> %ld\n", fds_before, fds_after,
              threads_before, ThreadsNamed(pid, pool).others, rss_warm, rss_after);
  for (size_t k = 0; k < steady.size(); ++k) {
    SteadyListener::Health h = steady[k]->health();
    std::printf("steady listener %zu: %ld datagrams, %ld faults, longest gap %.3f s\n", k, h.datagrams, h.faults,
                h.longest_gap_s);
  }
  std::fflush(stdout);

  // Every session began and ended in the log: one farewell per client
  // welcomed (steady listeners are still playing).
  const std::string log = server.Transcript();
  const auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(": new client connected; expecting HELLO\n"), clients + kStations + 1);  // + the probe
  EXPECT_EQ(count(": client closed connection\n"), warm.welcomed + main.welcomed);

  EXPECT_GE(clients, 500);
  EXPECT_EQ(warm.stuck + main.stuck, 0);
  for (const Tally* t : {&warm, &main}) {
    for (const auto& [what, count] : t->faults) ADD_FAILURE() << what << ": " << count << " clients";
  }
  for (size_t k = 0; k < steady.size(); ++k) ExpectHealthy(*steady[k], "steady listener " + std::to_string(k));
  EXPECT_EQ(fds_after, fds_before);
  const ThreadSplit threads_after = ThreadsNamed(pid, pool);
  EXPECT_EQ(threads_after.others, threads_before);
  EXPECT_LE(threads_after.named, kStations) << "blocking pool threads";
  EXPECT_EQ(listing_after, listing_before);
  if (!BuiltWithSanitizer()) {
    // Allocator caches settle during warm-up; a leak per client would show
    // as megabytes over thousands of clients.
    EXPECT_LT(rss_after - rss_warm, 4096 + rss_warm / 10) << "resident KiB grew";
  }
  // And the operator can still stop it.
  ASSERT_TRUE(server.WriteStdin("q\n"));
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace velmora::testing
