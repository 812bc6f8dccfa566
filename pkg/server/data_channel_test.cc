#include "pkg/server/data_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"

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

// A stand-in for the forwarder's socket: the local end of a datagram socket
// pair, whose other end the test reads. Its queue is short, so a test can
// fill it and make sends fail with EAGAIN.
class DataChannelTest : public ::testing::Test {
 protected:
  DataChannelTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    local = base::UniqueFd(fds[0]);
    remote = base::UniqueFd(fds[1]);
  }

  // Starts the forwarder's wait; the event lands in `event`.
  void Wait() {
    event.reset();
    asio::co_spawn(
        io, [this]() -> awaitable<void> { event = co_await ch.NextForwarderEvent(local.get()); }, asio::detached);
    Drain(io);
  }

  // Hands `packet` over with Send; its outcome lands in `*sent`.
  void Send(Packet packet, std::optional<bool>* sent) {
    asio::co_spawn(
        io, [this, packet, sent]() -> awaitable<void> { *sent = co_await ch.Send(packet); }, asio::detached);
    Drain(io);
  }

  // The datagrams that reached the other end so far.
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
  DataChannel ch;
  SongChannel songs{ch};
  DatagramBatch batch{DatagramBatch::Mode::kIoUring};
  base::UniqueFd local, remote;
  std::optional<ForwarderEvent> event;
};

TEST_F(DataChannelTest, AWaitingForwarderTakesChunksWithoutWakingUp) {
  Wait();
  const Packet a = Packet::Copy(Bytes(1024, 1));
  const Packet b = Packet::Copy(Bytes(7, 2));
  EXPECT_TRUE(ch.TrySend(a, batch));
  batch.Flush();
  EXPECT_TRUE(ch.TrySend(b, batch));
  batch.Flush();
  Drain(io);
  EXPECT_FALSE(event.has_value()) << "a chunk must not wake the forwarder";
  EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{Bytes(1024, 1), Bytes(7, 2)}));

  // The end-of-song marker needs the forwarder itself.
  EXPECT_TRUE(ch.TrySend(Packet(), batch));
  Drain(io);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kPacket);
  EXPECT_TRUE(event->packet.empty());
}

TEST_F(DataChannelTest, ABusyForwarderHoldsUpTheSenderUntilItComesBack) {
  const Packet chunk = Packet::Copy(Bytes(100, 3));
  EXPECT_FALSE(ch.TrySend(chunk, batch)) << "nobody waits: the hand-off cannot be over";
  std::optional<bool> sent;
  Send(chunk, &sent);
  EXPECT_FALSE(sent.has_value()) << "a hand-off completes only once taken";
  Wait();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, Kind::kPacket);
  EXPECT_TRUE(event->packet.SameAs(chunk));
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

TEST_F(DataChannelTest, AChunkWhoseSendFailsGoesBackToTheForwarder) {
  // Fill the pair's queue, so that the batch's send finds no room.
  const std::vector<uint8_t> filler = Bytes(1024, 9);
  while (::send(local.get(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  Wait();
  const Packet chunk = Packet::Copy(Bytes(512, 4));
  EXPECT_TRUE(ch.TrySend(chunk, batch));
  batch.Flush();
  Drain(io);
  ASSERT_TRUE(event.has_value()) << "a datagram that did not go out must not be lost";
  EXPECT_EQ(event->kind, Kind::kPacket);
  EXPECT_TRUE(event->packet.SameAs(chunk));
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
  EXPECT_TRUE(ch.TrySend(chunk, batch)) << "a station must not wait on an ended forwarder";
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
