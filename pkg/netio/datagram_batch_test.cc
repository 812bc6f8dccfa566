#include "pkg/netio/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/netio/socket_address.h"

namespace velmora::netio {
namespace {

using Mode = DatagramBatch::Mode;

// A listener: a UDP socket on the loopback address with room to queue
// everything a test sends it.
struct Receiver {
  Receiver() {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_in addr = netio::LoopbackAddress(0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    to = addr;
    const int size = 8 << 20;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  // The 4-byte values received so far, in arrival order.
  std::vector<uint32_t> Drain() const {
    std::vector<uint32_t> got;
    std::vector<uint8_t> b(2048);
    for (;;) {
      const ssize_t n = ::recv(fd.get(), b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) return got;
      uint32_t v = 0;
      std::memcpy(&v, b.data(), sizeof v);
      got.push_back(v);
    }
  }
  base::UniqueFd fd;
  sockaddr_in to{};
};

// A datagram of `size` bytes whose first four hold `value`.
std::vector<uint8_t> Datagram(uint32_t value, size_t size) {
  std::vector<uint8_t> b(size, 0xAB);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

class DatagramBatchTest : public ::testing::TestWithParam<Mode> {
 protected:
  DatagramBatchTest() {
    auto opened = DatagramBatch::Open(io.get_executor(), GetParam());
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    batch = std::move(opened.value());
  }

  // Sends datagram `i` to every receiver, round after round, as a station's
  // fan-outs do: one datagram per receiver in a round, flushing whenever
  // the batch fills up and at the end of the round. Runs the loop until
  // all are out.
  void SendRounds(std::vector<Receiver>& receivers, uint32_t rounds, size_t size, SendTally* tally) {
    payloads.clear();
    for (uint32_t i = 0; i < rounds; ++i) {
      for (size_t r = 0; r < receivers.size(); ++r) payloads.push_back(Datagram(Value(r, i), size));
    }
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          size_t k = 0;
          for (uint32_t i = 0; i < rounds; ++i) {
            for (Receiver& r : receivers) {
              if (batch->full()) co_await batch->Flush();
              batch->Add(r.to, payloads[k++], tally);
            }
            co_await batch->Flush();
          }
          done = true;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(done) << "the flush never completed";
    EXPECT_TRUE(batch->empty());
  }

  static uint32_t Value(size_t receiver, uint32_t i) { return static_cast<uint32_t>(receiver) * 100000 + i; }

  static void ExpectAllInOrder(const std::vector<Receiver>& receivers, uint32_t rounds) {
    for (size_t r = 0; r < receivers.size(); ++r) {
      std::vector<uint32_t> want;
      for (uint32_t i = 0; i < rounds; ++i) want.push_back(Value(r, i));
      EXPECT_EQ(receivers[r].Drain(), want) << "receiver " << r;
    }
  }

  asio::io_context io;
  std::unique_ptr<DatagramBatch> batch;
  std::vector<std::vector<uint8_t>> payloads;
};

// Rounds of more datagrams than one submission holds: each listener
// receives exactly its own, in order.
TEST_P(DatagramBatchTest, EveryDatagramReachesItsOwnDestinationInOrder) {
  EXPECT_EQ(batch->batched(), GetParam() != Mode::kSendmmsg);
  if (GetParam() == Mode::kIoUringSendmsg) {
    EXPECT_FALSE(batch->sendsTo());
  }
  std::vector<Receiver> receivers(1500);
  SendTally tally;
  SendRounds(receivers, 4, 64, &tally);
  ExpectAllInOrder(receivers, 4);
  EXPECT_EQ(tally.sent, 6000u);
  EXPECT_EQ(tally.failed, 0u);
}

// A listener that has gone away (nobody at its port) and one whose address
// refuses datagrams (broadcast) cost their neighbours nothing: the others
// get everything, and only the refused ones count as failed.
TEST_P(DatagramBatchTest, DestinationsThatFailCostTheirNeighboursNothing) {
  std::vector<Receiver> receivers(2);
  sockaddr_in gone;
  {
    Receiver closed;  // bound, then closed: its port answers with ICMP errors
    gone = closed.to;
  }
  sockaddr_in broadcast = netio::LoopbackAddress(9);
  broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  SendTally live, dead, refused;
  const std::vector<uint8_t> bytes(100, 1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (uint32_t tick = 0; tick < 50; ++tick) {
          payloads.push_back(Datagram(tick, 100));
          batch->Add(receivers[0].to, payloads.back(), &live);
          batch->Add(gone, bytes, &dead);
          batch->Add(broadcast, bytes, &refused);
          batch->Add(receivers[1].to, payloads.back(), &live);
          co_await batch->Flush();
        }
        done = true;
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  payloads.reserve(50);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  std::vector<uint32_t> want;
  for (uint32_t tick = 0; tick < 50; ++tick) want.push_back(tick);
  EXPECT_EQ(receivers[0].Drain(), want);
  EXPECT_EQ(receivers[1].Drain(), want);
  EXPECT_EQ(live.sent, 100u);
  EXPECT_EQ(dead.sent, 50u) << "UDP cannot know that nobody listens";
  EXPECT_EQ(refused.failed, 50u);
  EXPECT_EQ(live.failed + dead.failed + refused.sent, 0u);
}

// A send buffer that fills up makes the batch wait for room and go on,
// losing nothing. On plain loopback a datagram leaves the sender's buffer at
// once, so the test runs in a network namespace of its own whose loopback
// device is slowed by a token bucket: datagrams then sit in its queue,
// charged to the sender's (tiny) buffer, until the device sends them.
TEST_P(DatagramBatchTest, AFullSendBufferDelaysDatagramsButLosesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 40mbit burst 16kb limit 8mb") != 0) {
    GTEST_SKIP() << "cannot slow the loopback device down (ip, tc)";
  }
  // The batch's socket was opened in the old namespace: open one here.
  auto opened = DatagramBatch::Open(io.get_executor(), GetParam());
  ASSERT_TRUE(opened.ok());
  batch = std::move(opened.value());
  const int tiny = 4096;
  ASSERT_EQ(::setsockopt(batch->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);

  std::vector<Receiver> receivers(300);
  SendTally tally;
  SendRounds(receivers, 4, 1024, &tally);
  ExpectAllInOrder(receivers, 4);
  EXPECT_EQ(tally.sent, 1200u);
  EXPECT_EQ(tally.failed, 0u);
  EXPECT_GT(tally.waited, 0u) << "the buffer never filled up; the test proves nothing";
}

INSTANTIATE_TEST_SUITE_P(Modes, DatagramBatchTest,
                         ::testing::Values(Mode::kIoUring, Mode::kIoUringSendmsg, Mode::kSendmmsg),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::kIoUring:
                               return std::string("IoUring");
                             case Mode::kIoUringSendmsg:
                               return std::string("IoUringSendmsg");
                             case Mode::kSendmmsg:
                               break;
                           }
                           return std::string("Sendmmsg");
                         });

// What the kernel can do to a submission, and what the batch must do then.
struct SubmitCase {
  const char* name;
  // Stands in for io_uring_submit on the first call; later calls submit.
  int (*first)(io_uring*);
  bool keepsRing;
};

// Submits all but the last queued entry, as a kernel short of memory may.
int SubmitAllButOne(io_uring* ring) {
  ring->sq.sqe_tail -= 1;
  const int r = io_uring_submit(ring);
  ring->sq.sqe_tail += 1;
  return r;
}
int RefuseForWantOfMemory(io_uring*) { return -EAGAIN; }
int FailForGood(io_uring*) { return -EBADF; }

class RingSubmitTest : public ::testing::TestWithParam<SubmitCase> {};

// However the kernel takes a submission, every datagram is delivered or
// counted exactly once, Flush returns, and nothing stays queued in the ring.
// Only a ring that is truly broken is given up.
TEST_P(RingSubmitTest, EveryDatagramIsDeliveredOrCountedExactlyOnce) {
  asio::io_context io;
  auto opened = DatagramBatch::Open(io.get_executor(), Mode::kIoUring);
  ASSERT_TRUE(opened.ok());
  DatagramBatch& batch = *opened.value();
  if (!batch.batched()) GTEST_SKIP() << "io_uring is unavailable here";
  ::testing::internal::CaptureStderr();
  int calls = 0;
  batch.SetSubmitForTesting(
      [&](io_uring* ring) { return calls++ == 0 ? GetParam().first(ring) : io_uring_submit(ring); });

  std::vector<Receiver> receivers(5);
  SendTally tally;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t round = 0; round < 2; ++round) {
    payloads.clear();
    for (size_t r = 0; r < receivers.size(); ++r)
      payloads.push_back(Datagram(round * 10 + static_cast<uint32_t>(r), 32));
    for (size_t r = 0; r < receivers.size(); ++r) batch.Add(receivers[r].to, payloads[r], &tally);
    EXPECT_EQ(batch.TryFlush(), DatagramBatch::Blocked::kNo);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.EntriesInRingForTesting(), 0u) << "an entry outlived the flush in the ring";
  }
  for (size_t r = 0; r < receivers.size(); ++r) {
    EXPECT_EQ(receivers[r].Drain(), (std::vector<uint32_t>{static_cast<uint32_t>(r), static_cast<uint32_t>(10 + r)}))
        << "receiver " << r;
  }
  EXPECT_EQ(tally.sent, 10u);
  EXPECT_EQ(tally.failed, 0u);
  EXPECT_EQ(batch.batched(), GetParam().keepsRing);
  const std::string said = ::testing::internal::GetCapturedStderr();
  if (GetParam().keepsRing) {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_EQ(said,
              "velmora: io_uring failed (io_uring_enter: bad file descriptor); sending datagrams with sendmmsg from "
              "now on\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RingSubmitTest,
                         ::testing::Values(SubmitCase{"TakesAllButOne", SubmitAllButOne, true},
                                           SubmitCase{"RefusesForWantOfMemory", RefuseForWantOfMemory, true},
                                           SubmitCase{"FailsForGood", FailForGood, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::netio
