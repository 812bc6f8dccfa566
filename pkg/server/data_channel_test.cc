#include "pkg/server/data_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/netio/socket_address.h"
#include "pkg/netio/test_batch.h"

namespace velmora::server {
namespace {

using asio::awaitable;

// Runs handlers until nothing more is ready (waiting coroutines stay so).
void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// A UDP socket bound to the loopback address that the test reads.
base::UniqueFd BoundReceiver(uint16_t* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_in addr = netio::LoopbackAddress(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A forwarder that records what it takes. Markers and chunks make it busy
// until the test says it is idle again.
struct RecordingForwarder final : ForwarderSteps {
  bool TakeMarker() override {
    taken.push_back("marker");
    return true;
  }
  void TakeSong(std::string name) override { taken.push_back("song " + name); }
  bool TakeChunk(Packet chunk, netio::SendTally* tally) override {
    taken.push_back("chunk " + std::to_string(chunk.size()));
    chunkTally = tally;
    return true;
  }
  void Ended() override { taken.push_back("ended"); }
  std::vector<std::string> taken;
  netio::SendTally* chunkTally = nullptr;
};

// One listener's channel, addressed to a UDP socket the test reads, with a
// forwarder the test watches, and the batch its chunks go out through.
class DataChannelTest : public ::testing::Test {
 protected:
  DataChannelTest() {
    uint16_t port = 0;
    remote = BoundReceiver(&port);
    ch = DataChannel(netio::LoopbackAddress(port));
    songs = SongChannel(ch);
  }

  // Hands `packet` over with Send; its outcome lands in `*sent`.
  void Send(Packet packet, std::optional<bool>* sent) {
    asio::co_spawn(
        io, [this, packet, sent]() -> awaitable<void> { *sent = co_await ch.Send(packet, &tally); }, asio::detached);
    Drain(io);
  }
  void SendSong(std::string name, std::optional<bool>* sent) {
    asio::co_spawn(
        io, [this, name, sent]() -> awaitable<void> { *sent = co_await songs.Send(name); }, asio::detached);
    Drain(io);
  }

  // The datagrams that reached the listener so far.
  std::vector<std::vector<uint8_t>> Received() {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
      std::vector<uint8_t> b(2048);
      const ssize_t n = ::recv(remote.get(), b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) return got;
      b.resize(static_cast<size_t>(n));
      got.push_back(std::move(b));
    }
  }

  asio::io_context io;
  netio::TestBatch batch{io};
  netio::SendTally tally;
  base::UniqueFd remote;
  DataChannel ch;
  SongChannel songs{ch};
  RecordingForwarder forwarder;
};

TEST_F(DataChannelTest, AnIdleForwarderNeverSeesItsChunks) {
  ch.Attach(&forwarder);
  const Packet a = Packet::Copy(Bytes(1024, 1));
  const Packet b = Packet::Copy(Bytes(7, 2));
  EXPECT_TRUE(ch.HandOff(a, *batch, &tally));
  EXPECT_TRUE(ch.HandOff(b, *batch, &tally));
  EXPECT_EQ(batch->TryFlush(), netio::DatagramBatch::Blocked::kNo);
  Drain(io);
  EXPECT_TRUE(forwarder.taken.empty()) << "a chunk must not reach an idle forwarder";
  EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{Bytes(1024, 1), Bytes(7, 2)}));
  EXPECT_EQ(tally.sent, 2u);

  // The end-of-song marker needs the forwarder itself.
  EXPECT_TRUE(ch.HandOff(Packet(), *batch, &tally));
  EXPECT_EQ(forwarder.taken, std::vector<std::string>{"marker"});
}

TEST_F(DataChannelTest, ABusyForwarderHoldsUpTheSenderUntilItIsIdle) {
  ch.Attach(&forwarder);
  EXPECT_TRUE(ch.HandOff(Packet(), *batch, &tally));  // busy writing its ANNOUNCE
  const Packet chunk = Packet::Copy(Bytes(100, 3));
  EXPECT_FALSE(ch.HandOff(chunk, *batch, &tally)) << "a busy forwarder cannot take it now";
  std::optional<bool> sent;
  Send(chunk, &sent);
  EXPECT_FALSE(sent.has_value()) << "a hand-off completes only once taken";
  ch.ForwarderIdle();
  Drain(io);
  EXPECT_EQ(sent, true);
  EXPECT_EQ(forwarder.taken, (std::vector<std::string>{"marker", "chunk 100"}));
  EXPECT_EQ(forwarder.chunkTally, &tally) << "the forwarder counts its send where the station counts its own";
  EXPECT_TRUE(Received().empty()) << "a chunk that waited is the forwarder's to send";
}

TEST_F(DataChannelTest, SongNamesAndMarkersThatWaitedAllArrive) {
  std::optional<bool> songSent;
  SendSong("early.mp3", &songSent);
  EXPECT_FALSE(songSent.has_value()) << "nobody takes it before a forwarder is there";
  ch.Attach(&forwarder);
  Drain(io);
  EXPECT_EQ(songSent, true);
  SendSong("a.mp3", &songSent);
  EXPECT_EQ(forwarder.taken, (std::vector<std::string>{"song early.mp3", "song a.mp3"}));

  // Busy: a song and a marker both wait, and the forwarder takes both once
  // idle, whichever first.
  forwarder.taken.clear();
  EXPECT_TRUE(ch.HandOff(Packet(), *batch, &tally));
  std::optional<bool> markerSent;
  songSent.reset();
  SendSong("b.mp3", &songSent);
  Send(Packet(), &markerSent);
  EXPECT_FALSE(songSent.has_value());
  EXPECT_FALSE(markerSent.has_value());
  ch.ForwarderIdle();
  ch.ForwarderIdle();  // the marker, if it came first, made it busy again
  Drain(io);
  EXPECT_EQ(songSent, true);
  EXPECT_EQ(markerSent, true);
  const std::vector<std::string> either1 = {"marker", "song b.mp3", "marker"};
  const std::vector<std::string> either2 = {"marker", "marker", "song b.mp3"};
  EXPECT_TRUE(forwarder.taken == either1 || forwarder.taken == either2);
}

// A listener whose address refuses datagrams (here a broadcast address,
// which needs a permission the server never asks for) costs its station a
// failed send per chunk, counted, and never its forwarder's attention.
TEST_F(DataChannelTest, ARefusedDatagramIsCountedAndWakesNobody) {
  sockaddr_in broadcast = netio::LoopbackAddress(9);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ch = DataChannel(broadcast);
  ch.Attach(&forwarder);
  const Packet chunk = Packet::Copy(Bytes(512, 4));
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_TRUE(ch.HandOff(chunk, *batch, &tally));
    EXPECT_EQ(batch->TryFlush(), netio::DatagramBatch::Blocked::kNo);
    Drain(io);
  }
  EXPECT_TRUE(forwarder.taken.empty());
  EXPECT_EQ(tally.failed, 3u);
  EXPECT_EQ(tally.sent, 0u);
}

TEST_F(DataChannelTest, CloseEndsEveryWaitAndEveryLaterHandOff) {
  std::optional<bool> waitingSender;
  Send(Packet::Copy(Bytes(10, 5)), &waitingSender);
  ch.Close();
  Drain(io);
  EXPECT_EQ(waitingSender, false);

  const Packet chunk = Packet::Copy(Bytes(10, 6));
  EXPECT_TRUE(ch.HandOff(chunk, *batch, &tally)) << "a station must not wait on an ended forwarder";
  std::optional<bool> later, laterSong;
  Send(chunk, &later);
  SendSong("x", &laterSong);
  EXPECT_EQ(later, false);
  EXPECT_EQ(laterSong, false);
}

struct CloseCase {
  const char* name;
  bool busy;      // a step of the forwarder's is under way as the channel closes
  bool viaSongs;  // closed through the SongChannel rather than the DataChannel
};

class DataChannelCloseTest : public DataChannelTest, public ::testing::WithParamInterface<CloseCase> {};

// Closing either way in ends the forwarder, at once when idle, else once
// its step is done; later hand-offs never reach it.
TEST_P(DataChannelCloseTest, EndsTheForwarderOnceIdle) {
  ch.Attach(&forwarder);
  if (GetParam().busy) {
    EXPECT_TRUE(ch.HandOff(Packet(), *batch, &tally));
  }
  if (GetParam().viaSongs) {
    songs.Close();
  } else {
    ch.Close();
  }
  if (GetParam().busy) {
    EXPECT_EQ(forwarder.taken, std::vector<std::string>{"marker"}) << "ended while still busy";
    ch.ForwarderIdle();
  }
  EXPECT_TRUE(ch.HandOff(Packet(), *batch, &tally));
  ASSERT_FALSE(forwarder.taken.empty());
  EXPECT_EQ(forwarder.taken.back(), "ended");
  EXPECT_EQ(std::count(forwarder.taken.begin(), forwarder.taken.end(), "ended"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, DataChannelCloseTest,
                         ::testing::Values(CloseCase{"Idle", false, false}, CloseCase{"Busy", true, false},
                                           CloseCase{"IdleThroughSongs", false, true},
                                           CloseCase{"BusyThroughSongs", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::server
