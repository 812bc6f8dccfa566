#include "pkg/server/forwarder.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/message/reply.h"
#include "pkg/netio/test_batch.h"
#include "pkg/server/test_loop.h"

namespace velmora::server {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// The number of open file descriptors of this process.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

Bytes Announce(const std::string& name) { return message::AnnounceReply{name}.MarshalReply(); }

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// One client, as its session sees it: the server's end of the control
// connection (`conn`) with the client's end beside it, and a UDP socket the
// client listens on. The test body plays the session and the station.
class ForwarderTest : public ::testing::Test {
 protected:
  ForwarderTest() {
    tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
    clientTcp.connect(acceptor.local_endpoint());
    clientUdp.open(udp::v4());
    clientUdp.bind(udp::endpoint(kLoopback, 0));
    addr = "127.0.0.1:" + std::to_string(clientUdp.local_endpoint().port());
    message::ControlSocket server(io);
    acceptor.accept(server);
    session = std::make_shared<SessionStandIn>(std::move(server), registry, addr);
  }

  void StartForwarder() {
    dataChannel = registry.NewDataChannel(addr);
    songChannel = SongChannel(dataChannel);
    handleUDPConnection(session->forwarder, dataChannel, session);
  }

  bool ForwarderEnded() const { return !session->forwarder.running(); }
  ControlConn& conn() { return session->conn; }

  // Runs `body` as the session would, then ends the session (stops the
  // forwarder, closes the connection) and checks that every task ended.
  void Run(std::function<awaitable<void>()> body) {
    RunTestBody(io, body, [this] {
      StopForwarder(dataChannel, songChannel);
      conn().Close();
    });
    EXPECT_TRUE(ForwarderEnded());
  }

  awaitable<void> Pause(std::chrono::milliseconds d) { return PauseLoop(io, d); }

  awaitable<bool> Song(std::string name) { co_return co_await songChannel.Send(std::move(name)); }
  // Hands over a chunk the way a station does: straight into the batch if
  // the forwarder waits, else waiting for it. False once it has ended.
  awaitable<bool> Chunk(const Bytes& bytes) {
    const Packet packet = Packet::Copy(bytes);
    if (!dataChannel.HandOff(packet, **batch, &tally)) co_return co_await dataChannel.Send(packet, &tally);
    co_await (*batch)->Flush();
    co_return true;
  }
  // The same, always waiting for the forwarder to take it.
  awaitable<bool> SlowChunk(const Bytes& bytes) { co_return co_await dataChannel.Send(Packet::Copy(bytes), &tally); }
  // Hands over `n` chunks, Pattern(1024, i) for i = 0, 1, ..., counting
  // each one the forwarder took in `*handed`.
  awaitable<void> Chunks(int n, int* handed) {
    for (int i = 0; i < n; ++i) {
      const Bytes chunk = Pattern(1024, static_cast<uint8_t>(i));
      const bool taken = co_await Chunk(chunk);
      if (!taken) co_return;
      ++*handed;
    }
  }
  awaitable<bool> Marker() { co_return co_await dataChannel.Send(Packet()); }

  // The next `n` bytes of the control connection, client side.
  awaitable<Bytes> ReadControl(size_t n) {
    Bytes b(n);
    co_await asio::async_read(clientTcp, asio::buffer(b), asio::use_awaitable);
    co_return b;
  }

  // The next datagram to the client, and where it came from.
  awaitable<std::pair<Bytes, udp::endpoint>> ReadDatagram() {
    Bytes b(2048);
    udp::endpoint from;
    size_t n = co_await clientUdp.async_receive_from(asio::buffer(b), from, asio::use_awaitable);
    b.resize(n);
    co_return std::make_pair(b, from);
  }

  ChanNet registry;  // before io: it must outlive every task
  asio::io_context io;
  // Made up front: the socket and the ring hold descriptors of their own.
  std::optional<netio::TestBatch> batch{io};
  netio::SendTally tally;
  tcp::socket clientTcp{io};
  udp::socket clientUdp{io};
  AddrID addr;
  // What a session holds for its forwarder: the connection, and the
  // forwarder itself.
  struct SessionStandIn {
    SessionStandIn(message::ControlSocket socket, ChanNet& registry, const AddrID& addr)
        : conn(std::move(socket)), forwarder(conn, registry, addr) {}
    ControlConn conn;
    Forwarder forwarder;
  };
  std::shared_ptr<SessionStandIn> session;
  DataChannel dataChannel;
  SongChannel songChannel{dataChannel};
};

// The fixture with chunks batched either way.
class ForwarderBatchTest : public ForwarderTest, public ::testing::WithParamInterface<netio::DatagramBatch::Mode> {
 protected:
  ForwarderBatchTest() {
    batch.reset();
    batch.emplace(io, GetParam());
  }
};

std::string ModeName(const ::testing::TestParamInfo<netio::DatagramBatch::Mode>& info) {
  return info.param == netio::DatagramBatch::Mode::kIoUring ? "IoUring" : "Sendmmsg";
}

TEST_P(ForwarderBatchTest, DatagramsCarryExactlyThePacketBytesToTheDeclaredPort) {
  const std::vector<Bytes> chunks = {Pattern(1024, 1), Pattern(1, 2), Pattern(904, 3), Pattern(1024, 4)};
  std::vector<Bytes> got;
  std::vector<udp::endpoint> senders;
  StartForwarder();
  Run([&]() -> awaitable<void> {
    for (const Bytes& c : chunks) {
      co_await Chunk(c);
      auto [bytes, from] = co_await ReadDatagram();
      got.push_back(bytes);
      senders.push_back(from);
    }
    co_await Pause(20ms);
  });
  EXPECT_EQ(got, chunks);
  for (const udp::endpoint& from : senders) EXPECT_EQ(from.address(), kLoopback);
  EXPECT_EQ(clientUdp.available(), 0u) << "stray datagrams";
  EXPECT_EQ(clientTcp.available(), 0u) << "data chunks must not touch the control connection";
}

TEST_F(ForwarderTest, MarkerAnnouncesTheLatestSongNameAndANameAloneSendsNothing) {
  std::vector<Bytes> announcements;
  StartForwarder();
  Run([&]() -> awaitable<void> {
    co_await Marker();  // before any name
    announcements.push_back(co_await ReadControl(2));
    co_await Song("songs/a.mp3");
    co_await Marker();
    announcements.push_back(co_await ReadControl(13));
    co_await Song("b.mp3");
    co_await Song("cc.mp3");  // only the latest counts
    co_await Marker();
    announcements.push_back(co_await ReadControl(8));
    co_await Marker();  // and it stays until the next name
    announcements.push_back(co_await ReadControl(8));
    co_await Song("unannounced.mp3");
    co_await Pause(50ms);
  });
  EXPECT_EQ(announcements,
            (std::vector<Bytes>{{0x01, 0x00}, Announce("songs/a.mp3"), Announce("cc.mp3"), Announce("cc.mp3")}));
  EXPECT_EQ(announcements[0], Announce(""));
  EXPECT_EQ(clientTcp.available(), 0u) << "a song name alone must not be announced";
  EXPECT_EQ(clientUdp.available(), 0u) << "the marker is not a datagram";
}

TEST_F(ForwarderTest, ChunksAndAnnouncementsKeepTheirOrder) {
  std::vector<Bytes> datagrams;
  Bytes announcement;
  StartForwarder();
  Run([&]() -> awaitable<void> {
    co_await Song("x.mp3");
    co_await Chunk(Pattern(1024, 9));
    co_await Chunk(Pattern(10, 8));
    co_await Marker();
    announcement = co_await ReadControl(7);
    co_await Chunk(Pattern(1024, 9));  // the song from its start
    for (int i = 0; i < 3; ++i) {
      auto [bytes, from] = co_await ReadDatagram();
      datagrams.push_back(bytes);
    }
  });
  EXPECT_EQ(announcement, Announce("x.mp3"));
  EXPECT_EQ(datagrams, (std::vector<Bytes>{Pattern(1024, 9), Pattern(10, 8), Pattern(1024, 9)}));
}

// A chunk handed over while the forwarder is busy writing an announcement
// is the forwarder's to send, once it is done: it still arrives, after the
// datagrams before it.
TEST_P(ForwarderBatchTest, AChunkHandedToABusyForwarderStillArrivesInOrder) {
  std::vector<Bytes> got;
  StartForwarder();
  Run([&]() -> awaitable<void> {
    co_await Chunk(Pattern(1024, 1));
    co_await SlowChunk(Pattern(1024, 2));
    co_await Chunk(Pattern(1024, 3));
    for (int i = 0; i < 3; ++i) {
      auto [bytes, from] = co_await ReadDatagram();
      got.push_back(bytes);
    }
  });
  EXPECT_EQ(got, (std::vector<Bytes>{Pattern(1024, 1), Pattern(1024, 2), Pattern(1024, 3)}));
  EXPECT_EQ(tally.sent, 3u);
}

INSTANTIATE_TEST_SUITE_P(Batches, ForwarderBatchTest,
                         ::testing::Values(netio::DatagramBatch::Mode::kIoUring, netio::DatagramBatch::Mode::kSendmmsg),
                         ModeName);

// How the session ends, and whether a later session with the same AddrID
// had replaced this one's registry entry by then.
struct EndCase {
  const char* name;
  bool replacedByLaterSession;
};

class ForwarderEndTest : public ForwarderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ForwarderEndTest, EndsWithItsSessionLeavingNoTaskSocketOrEntryBehind) {
  const int fdsBefore = OpenFds();
  StartForwarder();
  std::optional<DataChannel> later;
  bool chunkAfterEnd = true, songAfterEnd = true;
  int fdsAfter = -1;
  Run([&]() -> awaitable<void> {
    co_await Song("a.mp3");
    co_await Chunk(Pattern(100, 1));
    co_await ReadDatagram();
    if (GetParam().replacedByLaterSession) later = registry.NewDataChannel(addr);

    // The session's exit actions, once DisconnectStation has returned.
    StopForwarder(dataChannel, songChannel);
    for (int i = 0; i < 1000 && !ForwarderEnded(); ++i) co_await Pause(5ms);
    fdsAfter = OpenFds();
    chunkAfterEnd = co_await SlowChunk(Pattern(100, 2));
    songAfterEnd = co_await Song("b.mp3");
  });
  EXPECT_TRUE(ForwarderEnded());
  EXPECT_EQ(fdsAfter, fdsBefore) << "a forwarder must leave no descriptor behind";
  EXPECT_FALSE(chunkAfterEnd) << "a hand-off to an ended forwarder must fail at once";
  EXPECT_FALSE(songAfterEnd);
  if (GetParam().replacedByLaterSession) {
    EXPECT_EQ(registry.GetPacketChannel(addr), later) << "the later session's entry must stay";
  } else {
    EXPECT_EQ(registry.NumDataChannels(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, ForwarderEndTest,
                         ::testing::Values(EndCase{"OwnEntry", false}, EndCase{"ReplacedEntry", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwarderTest, AnExceptionInsideEndsItAsIfStoppedAndSaysSo) {
  ::testing::internal::CaptureStderr();  // opens a file of its own: before counting
  const int fdsBefore = OpenFds();
  StartForwarder();
  bool markerTaken = false, chunkAfterEnd = true, songAfterEnd = true;
  int fdsAfter = -1;
  Run([&]() -> awaitable<void> {
    co_await Song("a.mp3");
    FailForwarderStepsForTesting(true);
    // Wakes the forwarder, whose announcement now throws.
    markerTaken = co_await Marker();
    FailForwarderStepsForTesting(false);
    for (int i = 0; i < 1000 && !ForwarderEnded(); ++i) co_await Pause(5ms);
    fdsAfter = OpenFds();
    // The station's next hand-offs must not wait for a receiver that is gone.
    chunkAfterEnd = co_await SlowChunk(Pattern(100, 2));
    songAfterEnd = co_await Song("b.mp3");
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(markerTaken);
  EXPECT_TRUE(ForwarderEnded());
  EXPECT_EQ(fdsAfter, fdsBefore) << "a forwarder must leave no descriptor behind";
  EXPECT_FALSE(chunkAfterEnd);
  EXPECT_FALSE(songAfterEnd);
  EXPECT_EQ(registry.NumDataChannels(), 0u);
  EXPECT_NE(err.find(std::string("velmora: unexpected failure in forwarder ").append(addr).append(": ")),
            std::string::npos)
      << err;
}

TEST_F(ForwarderTest, EndsEvenWhileItsAnnouncementWaitsOnAClientThatDoesNotRead) {
  // Small buffers, so that writes to a client that never reads block soon.
  conn().socket().set_option(asio::socket_base::send_buffer_size(4096));
  clientTcp.set_option(asio::socket_base::receive_buffer_size(4096));
  StartForwarder();
  int handedOver = 0;
  bool feederEnded = false;
  Run([&]() -> awaitable<void> {
    co_await Song(std::string(255, 'n'));
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (;;) {
            const bool taken = co_await Marker();
            if (!taken) break;
            ++handedOver;
          }
          feederEnded = true;
        },
        asio::detached);
    // Wait until the forwarder is stuck in a write.
    int seen = -1;
    for (int i = 0; i < 200 && seen != handedOver; ++i) {
      seen = handedOver;
      co_await Pause(50ms);
    }
    // The session ends: exit actions stop the forwarder, then close conn.
  });
  EXPECT_GT(handedOver, 0);
  EXPECT_TRUE(feederEnded);
  EXPECT_EQ(registry.NumDataChannels(), 0u);
}

TEST_F(ForwarderTest, SessionAndForwarderWritesNeverInterleave) {
  conn().socket().set_option(asio::socket_base::send_buffer_size(4096));
  clientTcp.set_option(asio::socket_base::receive_buffer_size(4096));
  constexpr int kEach = 200;
  const Bytes sessionReply = message::InvalidCommandReply{std::string(255, 's')}.MarshalReply();
  const Bytes forwarderReply = Announce(std::string(255, 'f'));
  Bytes stream;
  StartForwarder();
  Run([&]() -> awaitable<void> {
    co_await Song(std::string(255, 'f'));
    bool sessionDone = false, markersDone = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await conn().Write(sessionReply);
          sessionDone = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await Marker();
          markersDone = true;
        },
        asio::detached);
    stream = co_await ReadControl(2 * kEach * 257);
    for (int i = 0; i < 1000 && !(sessionDone && markersDone); ++i) co_await Pause(5ms);
  });
  ASSERT_EQ(stream.size(), 2u * kEach * 257);
  int fromSession = 0, fromForwarder = 0;
  for (size_t at = 0; at < stream.size(); at += 257) {
    Bytes reply(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + 257));
    if (reply == sessionReply) {
      ++fromSession;
    } else if (reply == forwarderReply) {
      ++fromForwarder;
    } else {
      ADD_FAILURE() << "torn reply at byte " << at;
      break;
    }
  }
  EXPECT_EQ(fromSession, kEach);
  EXPECT_EQ(fromForwarder, kEach);
}

struct AddressCase {
  const char* name;
  const char* ip;
  const char* error;  // nullptr: datagrams can go there
};

class StreamAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StreamAddressTest, TakesTheClientsIpv4AddressOrSaysWhyNot) {
  const AddressCase& c = GetParam();
  base::Result<asio::ip::address_v4> ip = StreamAddress(asio::ip::make_address(c.ip), 5000);
  if (c.error) {
    ASSERT_FALSE(ip.ok());
    EXPECT_EQ(ip.error().text, c.error);
  } else {
    ASSERT_TRUE(ip.ok()) << ip.error().text;
    EXPECT_EQ(*ip, kLoopback);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, StreamAddressTest,
    ::testing::Values(AddressCase{"Ipv4", "127.0.0.1", nullptr}, AddressCase{"Ipv4Mapped", "::ffff:127.0.0.1", nullptr},
                      // Broadcast needs SO_BROADCAST, which the server never sets.
                      AddressCase{"Broadcast", "255.255.255.255", "sendto 255.255.255.255:5000: permission denied"},
                      AddressCase{"Ipv6", "::1", "sendto ::1:5000: address family not supported by protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::server
