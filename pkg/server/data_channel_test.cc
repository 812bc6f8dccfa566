#include "pkg/server/data_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/netio/test_batch.h"

namespace velmora::server {
namespace {

using asio::awaitable;
using Kind = ForwarderEvent::Kind;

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

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

// A UDP socket bound to the loopback address that the test reads.
base::UniqueFd BoundReceiver(uint16_t* port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_in addr = Loopback(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One listener's channel, addressed to a UDP socket the test reads, and the
// batch its chunks go out through.
class DataChannelTest : public ::testing::Test {
 protected:
  DataChannelTest() {
    uint16_t port = 0;
    remote = BoundReceiver(&port);
    ch = DataChannel(Loopback(port));
    songs = SongChannel(ch);
  }

  // Starts the forwarder's wait; the event lands in `event`.
  void Wait() {
    event.reset();
    asio::co_spawn(
        io, [this]() -> awaitable<void> { event = co_await ch.NextForwarderEvent(); }, asio::detached);
    Drain(io);
  }

  // Hands `packet` over with Send; its outcome lands in `*sent`.
  void Send(Packet packet, std::optional<bool>* sent) {
    asio::co_spawn(
        io, [this, packet, sent]() -> awaitable<void> { *sent = co_await ch.Send(packet, &tally); }, asio::detached);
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
  std::optional<ForwarderEvent> event;
};

TEST_F(DataChannelTest, AWaitingForwarderTakesChunksWithoutWakingUp) {
  Wait();
  const Packet a = Packet::Copy(Bytes(1024, 1));
  const Packet b = Packet::Copy(Bytes(7, 2));
  EXPECT_TRUE(ch.TrySend(a, *batch, &tally));
  EXPECT_EQ(batch->TryFlush(), netio::DatagramBatch::Blocked::kNo);
  EXPECT_TRUE(ch.TrySend(b, *batch, &tally));
  EXPECT_EQ(batch->TryFlush(), netio::DatagramBatch::Blocked::kNo);
  Drain(io);
  EXPECT_FALSE(event.has_value()) << "a chunk must not wake the forwarder";
  EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{Bytes(1024, 1), Bytes(7, 2)}));
  EXPECT_EQ(tally.sent, 2u);

  // The end-of-song marker needs the forwarder itself.
  EXPECT_TRUE(ch.TrySend(Packet(), *batch, &tally));
  Drain(io);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kPacket);
  EXPECT_TRUE(event->packet.empty());
}

TEST_F(DataChannelTest, ABusyForwarderHoldsUpTheSenderUntilItComesBack) {
  const Packet chunk = Packet::Copy(Bytes(100, 3));
  EXPECT_FALSE(ch.TrySend(chunk, *batch, &tally)) << "nobody waits: the hand-off cannot be over";
  std::optional<bool> sent;
  Send(chunk, &sent);
  EXPECT_FALSE(sent.has_value()) << "a hand-off completes only once taken";
  Wait();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kPacket);
  EXPECT_TRUE(event->packet.SameAs(chunk));
  EXPECT_EQ(event->tally, &tally) << "the forwarder counts its send where the station counts its own";
  EXPECT_EQ(sent, true);
  EXPECT_TRUE(Received().empty()) << "a chunk handed over while busy is the forwarder's to send";
}

TEST_F(DataChannelTest, SongNamesWakeTheForwarderAndWaitingValuesAllArrive) {
  Wait();
  std::optional<bool> songSent;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { songSent = co_await songs.Send("a.mp3"); }, asio::detached);
  Drain(io);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kSong);
  EXPECT_EQ(event->song, "a.mp3");
  EXPECT_EQ(songSent, true);

  // Busy now: a song and a marker both wait, and the forwarder takes both,
  // one per wait, whichever first.
  std::optional<bool> markerSent;
  songSent.reset();
  asio::co_spawn(
      io, [&]() -> awaitable<void> { songSent = co_await songs.Send("b.mp3"); }, asio::detached);
  Send(Packet(), &markerSent);
  std::vector<Kind> kinds;
  for (int i = 0; i < 2; ++i) {
    Wait();
    ASSERT_TRUE(event.has_value());
    kinds.push_back(event->kind);
  }
  EXPECT_TRUE((kinds == std::vector<Kind>{Kind::kSong, Kind::kPacket}) ||
              (kinds == std::vector<Kind>{Kind::kPacket, Kind::kSong}));
  EXPECT_EQ(songSent, true);
  EXPECT_EQ(markerSent, true);
}

// A listener whose address refuses datagrams (here a broadcast address,
// which needs a permission the server never asks for) costs its station a
// failed send per chunk, counted, and never a wake-up of its forwarder.
TEST_F(DataChannelTest, ARefusedDatagramIsCountedAndWakesNobody) {
  sockaddr_in broadcast = Loopback(9);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ch = DataChannel(broadcast);
  Wait();
  const Packet chunk = Packet::Copy(Bytes(512, 4));
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_TRUE(ch.TrySend(chunk, *batch, &tally));
    EXPECT_EQ(batch->TryFlush(), netio::DatagramBatch::Blocked::kNo);
    Drain(io);
  }
  EXPECT_FALSE(event.has_value()) << "a refused datagram must not wake the forwarder";
  EXPECT_EQ(tally.failed, 3u);
  EXPECT_EQ(tally.sent, 0u);
}

TEST_F(DataChannelTest, CloseEndsEveryWaitAndEveryLaterHandOff) {
  std::optional<bool> waitingSender;
  Send(Packet::Copy(Bytes(10, 5)), &waitingSender);
  ch.Close();
  Drain(io);
  EXPECT_EQ(waitingSender, false);

  Wait();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kClosed);

  const Packet chunk = Packet::Copy(Bytes(10, 6));
  EXPECT_TRUE(ch.TrySend(chunk, *batch, &tally)) << "a station must not wait on an ended forwarder";
  std::optional<bool> later, laterSong;
  Send(chunk, &later);
  asio::co_spawn(
      io, [&]() -> awaitable<void> { laterSong = co_await songs.Send("x"); }, asio::detached);
  Drain(io);
  EXPECT_EQ(later, false);
  EXPECT_EQ(laterSong, false);
}

TEST_F(DataChannelTest, CloseWakesAWaitingForwarder) {
  Wait();
  songs.Close();  // either way in closes both
  Drain(io);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kClosed);
}

}  // namespace
}  // namespace velmora::server
