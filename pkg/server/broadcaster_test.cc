#include "pkg/server/broadcaster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pkg/netio/test_batch.h"
#include "pkg/server/test_loop.h"

namespace velmora::server {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;

// Ticks a station by hand. Tick() returns once the reader has taken the tick
// and handed on what it read (it is back waiting for the next tick), or
// false once the reader has ended.
class ManualTicks {
 public:
  std::unique_ptr<Ticker> MakeTicker() { return std::make_unique<Hand>(ticks_, done_); }

  awaitable<bool> Tick() {
    const bool taken = co_await ticks_.Send(true);
    std::optional<bool> done;
    if (taken) done = co_await done_.Receive();
    co_return done.has_value();
  }

  // Ends a reader waiting for a tick.
  void Stop() {
    ticks_.Close();
    done_.Close();
  }

 private:
  class Hand : public Ticker {
   public:
    Hand(channel::Channel<bool> ticks, channel::Channel<bool> done) : ticks_(ticks), done_(done) {}
    ~Hand() override {
      ticks_.Close();
      done_.Close();
    }
    awaitable<bool> Next() override {
      if (ticked_) co_await done_.Send(true);
      ticked_ = true;
      std::optional<bool> tick = co_await ticks_.Receive();
      co_return tick.has_value();
    }

   private:
    channel::Channel<bool> ticks_, done_;
    bool ticked_ = false;
  };

  channel::Channel<bool> ticks_, done_;
};

// The byte at `offset` of every test file: period 251, so no two chunks of a
// file are alike.
uint8_t ByteAt(size_t offset) { return static_cast<uint8_t>(offset % 251); }

// An open, already unlinked file of `size` bytes of ByteAt.
base::UniqueFd TempFile(size_t size) {
  char path[] = "/tmp/velmora_station_XXXXXX";
  base::UniqueFd fd(::mkstemp(path));
  EXPECT_TRUE(fd.valid());
  ::unlink(path);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = ByteAt(i);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(size));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// The chunk of a test file at `offset`, `size` bytes long, as a station must
// hand it out.
std::vector<uint8_t> Chunk(size_t offset, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = ByteAt(offset + i);
  return v;
}

std::vector<uint8_t> BytesOf(const std::optional<Packet>& p) {
  if (!p) return {};
  return {p->data(), p->data() + p->size()};
}

class StationTest : public ::testing::Test {
 protected:
  void StartStation(base::UniqueFd file) {
    asio::co_spawn(io, runBroadcastServer(std::move(file), requests, registry, metrics, ticks.MakeTicker()),
                   [this](std::exception_ptr) { stationEnded = true; });
  }

  void StartRealPacedStation(base::UniqueFd file) {
    asio::co_spawn(io, runBroadcastServer(std::move(file), requests, registry, metrics),
                   [this](std::exception_ptr) { stationEnded = true; });
  }

  // Runs `body`, then takes the station and every listener down, and checks
  // that all of it ended.
  void Run(std::function<awaitable<void>()> body) {
    RunTestBody(io, body, [this] {
      requests.Close();
      ticks.Stop();
      for (auto& ch : listenerChannels) ch.Close();
    });
    EXPECT_TRUE(stationEnded);
  }

  // Hands the station one request.
  awaitable<bool> Ask(std::string type, AddrID addr) {
    Request request{std::move(type), std::move(addr)};
    co_return co_await requests.Send(std::move(request));
  }

  // Registers `addr` and subscribes it to the station.
  awaitable<DataChannel> Subscribe(AddrID addr) {
    DataChannel ch = registry.NewDataChannel(addr);
    listenerChannels.push_back(ch);
    co_await Ask(kSubscribe, addr);
    co_return ch;
  }

  // Collects whatever reaches `ch` from now on, until the test ends.
  void Record(DataChannel ch, std::vector<Packet>* out) {
    listenerChannels.push_back(ch);
    asio::co_spawn(
        io,
        [ch, out]() -> awaitable<void> {
          for (;;) {
            std::optional<Packet> p = co_await ch.Receive();
            if (!p) break;
            out->push_back(*p);
          }
        },
        asio::detached);
  }

  // The next packet on `ch`, as bytes (none for the marker or a closed
  // channel).
  static awaitable<std::vector<uint8_t>> Bytes(DataChannel ch) {
    std::optional<Packet> p = co_await ch.Receive();
    co_return BytesOf(p);
  }

  // Starts taking the next packet of `ch` into `*out`, setting `*done`.
  void Take(DataChannel ch, std::optional<Packet>* out, bool* done) {
    asio::co_spawn(
        io,
        [ch, out, done]() -> awaitable<void> {
          *out = co_await ch.Receive();
          *done = true;
        },
        asio::detached);
  }

  // The next packet of each of two listeners, taken in whichever order the
  // station hands them out.
  awaitable<std::pair<std::optional<Packet>, std::optional<Packet>>> Both(DataChannel a, DataChannel b) {
    std::pair<std::optional<Packet>, std::optional<Packet>> got;
    bool aDone = false, bDone = false;
    Take(a, &got.first, &aDone);
    Take(b, &got.second, &bDone);
    for (int i = 0; i < 10000 && !(aDone && bDone); ++i) co_await Pause(1ms);
    co_return got;
  }

  // Lets the loop run other tasks for `d`.
  awaitable<void> Pause(std::chrono::milliseconds d) { return PauseLoop(io, d); }

  ChanNet registry;  // before io: it must outlive every task
  StationMetrics metrics{3, "three.mp3"};
  asio::io_context io;
  netio::TestBatch batch{io};
  RequestChannel requests;
  ManualTicks ticks;
  std::vector<DataChannel> listenerChannels;
  bool stationEnded = false;
};

// What one listener receives on successive ticks: a chunk size, or 0 for the
// end-of-song marker.
struct SequenceCase {
  const char* name;
  size_t fileSize;
  std::vector<size_t> sizes;
};

class ChunkSequenceTest : public StationTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ChunkSequenceTest, ReadsThroughTheReadAheadAndLoops) {
  const SequenceCase& c = GetParam();
  StartStation(TempFile(c.fileSize));
  Run([&]() -> awaitable<void> {
    DataChannel listener = co_await Subscribe("10.0.0.7:5001");
    size_t offset = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const bool ticked = co_await ticks.Tick();
      EXPECT_TRUE(ticked);
      std::optional<Packet> p = co_await listener.Receive();
      if (!p) {
        ADD_FAILURE() << "tick " << i << ": listener channel closed";
        co_return;
      }
      EXPECT_EQ(p->size(), c.sizes[i]) << "tick " << i;
      if (p->empty()) {
        offset = 0;  // the song starts over
        continue;
      }
      EXPECT_EQ(BytesOf(p), Chunk(offset, p->size())) << "tick " << i;
      offset += p->size();
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChunkSequenceTest,
    ::testing::Values(SequenceCase{"Size5000", 5000, {1024, 1024, 1024, 1024, 904, 0, 1024, 1024}},
                      SequenceCase{"Exactly4096", 4096, {1024, 1024, 1024, 1024, 0, 1024}},
                      SequenceCase{"Size4097", 4097, {1024, 1024, 1024, 1024, 1, 0, 1024}},
                      SequenceCase{
                          "Size5000SecondLoop", 5000, {1024, 1024, 1024, 1024, 904, 0, 1024, 1024, 1024, 1024, 904, 0}},
                      SequenceCase{"OneByte", 1, {1, 0, 1, 0}}, SequenceCase{"Empty", 0, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationTest, ChunksComeFromTheReadAheadWithoutTouchingTheFile) {
  base::UniqueFd file = TempFile(5000);
  base::UniqueFd writer(::dup(file.get()));
  StartStation(std::move(file));
  std::vector<std::vector<uint8_t>> got;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    co_await ticks.Tick();
    got.push_back(co_await Bytes(a));
    // The first 4096 bytes are read ahead already; only the rest of the file
    // is read after this.
    const std::vector<uint8_t> changed(5000, 0xEE);
    EXPECT_EQ(::pwrite(writer.get(), changed.data(), changed.size(), 0), 5000);
    for (int i = 0; i < 4; ++i) {
      co_await ticks.Tick();
      got.push_back(co_await Bytes(a));
    }
  });
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Chunk(0, 1024), Chunk(1024, 1024), Chunk(2048, 1024),
                                                    Chunk(3072, 1024), std::vector<uint8_t>(904, 0xEE)}));
}

TEST_F(StationTest, FailedRewindIsIgnoredAndReadingGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd readEnd(fds[0]);
  {
    base::UniqueFd writeEnd(fds[1]);
    const std::vector<uint8_t> bytes = Chunk(0, 100);
    ASSERT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), 100);
  }
  StartStation(std::move(readEnd));  // a pipe cannot seek
  std::vector<size_t> sizes;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    for (int i = 0; i < 3; ++i) {
      co_await ticks.Tick();
      std::optional<Packet> p = co_await a.Receive();
      sizes.push_back(p ? p->size() : 9999);
    }
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 0, 0}));
}

// A read that blocks (a FIFO whose writer pauses) holds up the reader alone:
// the broadcaster serves requests and the loop runs other tasks meanwhile,
// and the station plays on once data comes.
TEST_F(StationTest, BlockedReadHoldsUpOnlyTheReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd writeEnd(fds[1]);
  StartStation(base::UniqueFd(fds[0]));  // nothing written yet
  bool tickDone = false, tickDoneEarly = true, servedWhileBlocked = false;
  std::pair<std::optional<Packet>, std::optional<Packet>> got;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    asio::co_spawn(
        io, [&]() -> awaitable<void> { tickDone = co_await ticks.Tick(); }, asio::detached);
    co_await Pause(100ms);  // the reader is blocked in its read by now
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    servedWhileBlocked = true;
    co_await Pause(100ms);
    tickDoneEarly = tickDone;
    const std::vector<uint8_t> bytes = Chunk(0, 300);
    EXPECT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), 300);
    got = co_await Both(a, b);
    for (int i = 0; i < 1000 && !tickDone; ++i) co_await Pause(10ms);
  });
  EXPECT_TRUE(servedWhileBlocked);
  EXPECT_FALSE(tickDoneEarly) << "the reader handed something on before its data came";
  EXPECT_EQ(BytesOf(got.first), Chunk(0, 300));
  EXPECT_EQ(BytesOf(got.second), Chunk(0, 300));
  EXPECT_TRUE(tickDone);
}

TEST_F(StationTest, DirectoryEndsTheReaderOnItsFirstReadButRequestsAreStillServed) {
  char path[] = "/tmp/velmora_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(path), nullptr);
  base::UniqueFd dir(::open(path, O_RDONLY));
  ::rmdir(path);
  ASSERT_TRUE(dir.valid());
  StartStation(std::move(dir));
  std::vector<Packet> got;
  std::vector<bool> ticks_taken;
  Run([&]() -> awaitable<void> {
    Record(co_await Subscribe("10.0.0.7:5001"), &got);
    ticks_taken.push_back(co_await ticks.Tick());
    ticks_taken.push_back(co_await ticks.Tick());
    // Still serving: the hand-off completes.
    Record(co_await Subscribe("10.0.0.8:5002"), &got);
    co_await Pause(50ms);
  });
  EXPECT_EQ(ticks_taken, (std::vector<bool>{false, false})) << "the reader should have ended on EISDIR";
  EXPECT_TRUE(got.empty()) << "a directory station must send neither data nor marker";
}

TEST_F(StationTest, ListenersShareOneAllocationPerChunk) {
  StartStation(TempFile(3000));
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    for (int i = 0; i < 3; ++i) {
      co_await ticks.Tick();
      auto [pa, pb] = co_await Both(a, b);
      if (!pa || !pb) {
        ADD_FAILURE() << "listener channel closed";
        co_return;
      }
      EXPECT_FALSE(pa->empty());
      EXPECT_TRUE(pa->SameAs(*pb)) << "tick " << i;
    }
  });
}

TEST_F(StationTest, ChannelIsLookedUpOnlyOnSubscribeAndReplacedByTheNext) {
  StartStation(TempFile(5000));
  std::vector<std::vector<uint8_t>> viaOld;
  std::vector<Packet> oldAfterReplace, replacement;
  Run([&]() -> awaitable<void> {
    DataChannel old = co_await Subscribe("10.0.0.7:5001");
    co_await ticks.Tick();
    viaOld.push_back(co_await Bytes(old));

    // A later session registers a new channel under the same address: the
    // station goes on with the channel it has.
    DataChannel fresh = registry.NewDataChannel("10.0.0.7:5001");
    Record(fresh, &replacement);
    co_await ticks.Tick();
    viaOld.push_back(co_await Bytes(old));

    // Its SUBSCRIBE replaces the entry: one listener, on the new channel.
    co_await Ask(kSubscribe, "10.0.0.7:5001");
    Record(old, &oldAfterReplace);
    co_await ticks.Tick();
    co_await Pause(20ms);
  });
  EXPECT_EQ(viaOld, (std::vector<std::vector<uint8_t>>{Chunk(0, 1024), Chunk(1024, 1024)}));
  EXPECT_TRUE(oldAfterReplace.empty());
  ASSERT_EQ(replacement.size(), 1u);
  EXPECT_EQ(BytesOf(replacement[0]), Chunk(2048, 1024));
}

TEST_F(StationTest, RequestsThatChangeNothing) {
  const std::vector<Request> noOps = {
      {kUnsubscribe, "10.0.0.9:7000"},  // not a listener
      {"subscribe", "10.0.0.9:7001"},   // not a request type (registered, though)
      {"", "10.0.0.7:5001"},
      {"PAUSE", "10.0.0.7:5001"},
  };
  StartStation(TempFile(100000));
  std::vector<std::vector<uint8_t>> got;
  std::vector<Packet> stranger;
  Run([&]() -> awaitable<void> {
    DataChannel listener = co_await Subscribe("10.0.0.7:5001");
    Record(registry.NewDataChannel("10.0.0.9:7001"), &stranger);
    for (const Request& r : noOps) {
      co_await requests.Send(r);
      co_await ticks.Tick();
      got.push_back(co_await Bytes(listener));
    }
    co_await Pause(20ms);
  });
  ASSERT_EQ(got.size(), noOps.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], Chunk(i * 1024, 1024)) << noOps[i].RequestType << " " << noOps[i].Addr;
  }
  EXPECT_TRUE(stranger.empty());
}

TEST_F(StationTest, UnsubscribedListenerGetsNothingMore) {
  StartStation(TempFile(5000));
  std::vector<uint8_t> before;
  std::vector<Packet> after;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    co_await ticks.Tick();
    before = co_await Bytes(a);
    co_await Ask(kUnsubscribe, "10.0.0.7:5001");
    Record(a, &after);
    co_await ticks.Tick();
    co_await ticks.Tick();
    co_await Pause(20ms);
  });
  EXPECT_EQ(before, Chunk(0, 1024));
  EXPECT_TRUE(after.empty());
}

TEST_F(StationTest, SubscribeWithoutARegisteredChannelDropsTheAddress) {
  StartStation(TempFile(5000));
  bool ticked = false;
  std::vector<uint8_t> other;
  std::vector<Packet> stale;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    registry.RemoveDataChannel("10.0.0.7:5001", a);
    co_await Ask(kSubscribe, "10.0.0.7:5001");
    co_await Ask(kSubscribe, "10.0.0.8:5001");  // never registered
    Record(a, &stale);
    DataChannel b = co_await Subscribe("10.0.0.9:5001");
    ticked = co_await ticks.Tick();
    other = co_await Bytes(b);
    co_await Pause(20ms);
  });
  EXPECT_TRUE(ticked) << "the station must not stall";
  EXPECT_EQ(other, Chunk(0, 1024));
  EXPECT_TRUE(stale.empty());
}

TEST_F(StationTest, ReadsOnWithoutListenersAndALateListenerJoinsMidSong) {
  StartStation(TempFile(5000));
  std::vector<uint8_t> first;
  std::pair<std::optional<Packet>, std::optional<Packet>> second;
  Run([&]() -> awaitable<void> {
    co_await ticks.Tick();
    co_await ticks.Tick();
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    co_await ticks.Tick();
    first = co_await Bytes(a);
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    co_await ticks.Tick();
    second = co_await Both(a, b);
  });
  EXPECT_EQ(first, Chunk(2048, 1024));
  EXPECT_EQ(BytesOf(second.first), Chunk(3072, 1024));
  EXPECT_EQ(BytesOf(second.second), Chunk(3072, 1024));
}

// The station counts what it does as it does it: listeners after every
// request, a chunk and a fan-out per tick with data, a wrap per marker.
// A forwarder that takes nothing itself: the station sends its chunks as
// datagrams, and markers leave it busy no longer than the test needs.
struct IdleForwarder final : ForwarderSteps {
  bool TakeMarker() override { return false; }
  void TakeSong(std::string) override {}
  bool TakeChunk(Packet, netio::SendTally*) override { return false; }
  void Ended() override {}
};

TEST_F(StationTest, CountsListenersChunksWrapsAndFanOuts) {
  StartStation(TempFile(2500));  // chunks of 1024, 1024 and 452, then the marker
  // One listener with a forwarder, whose chunks leave as datagrams to a
  // socket of ours, and one read as plain packets.
  asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const AddrID forwarded = "127.0.0.1:" + std::to_string(receiver.local_endpoint().port());
  IdleForwarder forwarder;
  std::vector<StationSnapshot> seen;
  Run([&]() -> awaitable<void> {
    DataChannel a = registry.NewDataChannel(forwarded);
    a.Attach(&forwarder);
    listenerChannels.push_back(a);
    co_await Ask(kSubscribe, forwarded);
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    seen.push_back(metrics.Snapshot());
    for (int i = 0; i < 4; ++i) {
      co_await ticks.Tick();
      co_await Bytes(b);
    }
    // Requests wait for the fan-out under way: once this one is taken, the
    // last tick has been counted.
    co_await Ask(kUnsubscribe, "10.0.0.8:5001");
    seen.push_back(metrics.Snapshot());
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].listeners, 2u);
  EXPECT_EQ(seen[0].chunks, 0u);
  const StationSnapshot& s = seen[1];
  EXPECT_EQ(s.id, 3);
  EXPECT_EQ(s.song, "three.mp3");
  EXPECT_EQ(s.listeners, 1u);
  EXPECT_EQ(s.chunks, 3u);
  EXPECT_EQ(s.wraps, 1u);
  EXPECT_EQ(s.datagramsSent, 3u) << "one datagram for each of three chunks, to the forwarded listener";
  EXPECT_EQ(s.datagramsFailed, 0u);
  EXPECT_EQ(receiver.available() > 0, true);
  EXPECT_EQ(s.fanOut.count, 3u) << "the marker's fan-out sends no datagram and is not timed";
  EXPECT_GE(s.fanOut.sum, 0.0);
}

TEST_F(StationTest, FanOutHoldsUpRequestsAndTheReaderUntilEveryListenerTookTheChunk) {
  StartStation(TempFile(5000));
  bool requestTaken = false, nextChunkTaken = false;
  std::vector<bool> heldUp;  // (request, next chunk) taken, before each listener took the chunk
  std::pair<std::optional<Packet>, std::optional<Packet>> next;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    co_await ticks.Tick();

    asio::co_spawn(
        io, [&]() -> awaitable<void> { requestTaken = co_await Ask(kUnsubscribe, "10.0.0.99:1"); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> awaitable<void> { nextChunkTaken = co_await ticks.Tick(); }, asio::detached);
    co_await Pause(100ms);
    heldUp.insert(heldUp.end(), {requestTaken, nextChunkTaken});

    // One listener takes the chunk; the station still waits for the other.
    std::optional<Packet> fromA, fromB;
    bool aDone = false, bDone = false;
    Take(a, &fromA, &aDone);
    co_await Pause(100ms);
    heldUp.insert(heldUp.end(), {requestTaken, nextChunkTaken});

    Take(b, &fromB, &bDone);
    for (int i = 0; i < 1000 && !(aDone && bDone); ++i) co_await Pause(10ms);
    // The next chunk reaches both, whichever the station serves first.
    next = co_await Both(a, b);
    for (int i = 0; i < 1000 && !(requestTaken && nextChunkTaken); ++i) co_await Pause(10ms);
  });
  EXPECT_EQ(heldUp, (std::vector<bool>{false, false, false, false}))
      << "a request or the next chunk was taken in the middle of a fan-out";
  EXPECT_EQ(BytesOf(next.first), Chunk(1024, 1024));
  EXPECT_EQ(BytesOf(next.second), Chunk(1024, 1024));
  EXPECT_TRUE(requestTaken);
  EXPECT_TRUE(nextChunkTaken);
}

TEST_F(StationTest, ClosedListenerChannelDoesNotStallTheStation) {
  StartStation(TempFile(5000));
  std::vector<std::vector<uint8_t>> got;
  Run([&]() -> awaitable<void> {
    DataChannel gone = co_await Subscribe("10.0.0.7:5001");
    DataChannel b = co_await Subscribe("10.0.0.8:5001");
    gone.Close();
    for (int i = 0; i < 3; ++i) {
      co_await ticks.Tick();
      got.push_back(co_await Bytes(b));
    }
  });
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{Chunk(0, 1024), Chunk(1024, 1024), Chunk(2048, 1024)}));
}

TEST_F(StationTest, EveryListenerGetsEveryChunkInOrder) {
  constexpr int kListeners = 8, kTicks = 50;
  StartStation(TempFile(30000));
  std::vector<std::vector<Packet>> got(kListeners);
  Run([&]() -> awaitable<void> {
    for (int i = 0; i < kListeners; ++i) {
      Record(co_await Subscribe("10.0.0." + std::to_string(i) + ":5001"), &got[i]);
    }
    for (int t = 0; t < kTicks; ++t) co_await ticks.Tick();
    co_await Pause(100ms);  // the last fan-out
  });
  std::vector<size_t> sizes;
  for (int t = 0; t < kTicks; ++t)
    sizes.push_back(t % 31 == 30 ? 0 : t % 31 == 29 ? 304 : 1024);  // 29 * 1024 + 304 bytes
  for (int i = 0; i < kListeners; ++i) {
    std::vector<size_t> gotSizes;
    for (const Packet& p : got[i]) gotSizes.push_back(p.size());
    EXPECT_EQ(gotSizes, sizes) << "listener " << i;
    for (int t = 0; t < kTicks && t < static_cast<int>(got[i].size()); ++t) {
      EXPECT_TRUE(got[i][t].SameAs(got[0][t])) << "listener " << i << ", tick " << t;
    }
  }
}

TEST_F(StationTest, RealPaceIsOneChunkEvery62Milliseconds) {
  constexpr int kTicks = 40;
  StartRealPacedStation(TempFile(kTicks * 1024 + 1));
  std::vector<size_t> sizes;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  Run([&]() -> awaitable<void> {
    DataChannel a = co_await Subscribe("10.0.0.7:5001");
    for (int i = 0; i < kTicks; ++i) {
      std::optional<Packet> p = co_await a.Receive();
      arrivals.push_back(std::chrono::steady_clock::now());
      sizes.push_back(p ? p->size() : 0);
    }
  });
  EXPECT_EQ(sizes, std::vector<size_t>(kTicks, 1024));
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kTicks));
  // Ticks fall due on a fixed schedule, so the mean interval stays on pace
  // even when single ticks come late.
  const double meanMs =
      std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count() / (kTicks - 1);
  EXPECT_GT(meanMs, 62 * 0.85);
  EXPECT_LT(meanMs, 62 * 1.15);
}

}  // namespace
}  // namespace velmora::server
