/*
 * Tests DatagramBatch once with io_uring requested and once with plain sends, through a
 * parameterized suite. Pair supplies a connected, nonblocking pair of local datagram sockets. A
 * test queues datagrams on the sending ends with Add, calls Flush, then reads the receiving ends
 * with Drain and checks which failures Recorder was told about. Every queued value and cookie
 * outlives Flush, as the batch requires.
 */
#include "pkg/server/datagram_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::server {
namespace {

struct Failure {
  int error;
  const void* cookie;
};

class Recorder : public DatagramBatch::Sink {
 public:
  // Records failures in the order the batch reports them.
  void SendFailed(int error, const void* cookie) override { failures.push_back({error, cookie}); }
  std::vector<Failure> failures;
};

// A connected pair of local datagram sockets: `out` sends, `in` receives.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    out = base::UniqueFd(fds[0]);
    in = base::UniqueFd(fds[1]);
    // Room for a few thousand small datagrams.
    const int size = 4 << 20;
    ::setsockopt(in.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  std::vector<uint32_t> Drain() const {
    std::vector<uint32_t> got;
    uint32_t v;
    while (::recv(in.get(), &v, sizeof v, MSG_DONTWAIT) == sizeof v) got.push_back(v);
    return got;
  }
  base::UniqueFd out, in;
};

class DatagramBatchTest : public ::testing::TestWithParam<DatagramBatch::Mode> {};

// More datagrams than one submission holds, over several sockets: each
// socket receives its own, in order, and none is reported failed.
TEST_P(DatagramBatchTest, DeliversEveryDatagramInOrderAcrossSubmissions) {
  // 900 per socket over 3 sockets queues 2700 datagrams in one batch.
  constexpr uint32_t kPerSocket = 900;
  Pair pairs[3];
  std::vector<uint32_t> values(3 * kPerSocket);
  Recorder sink;
  DatagramBatch batch(GetParam());
  for (uint32_t i = 0; i < kPerSocket; ++i) {
    for (uint32_t p = 0; p < 3; ++p) {
      // values never grows, so each &v stays valid as both bytes and cookie until Flush; the inner
      // loop interleaves the three sockets in the queue.
      uint32_t& v = values[i * 3 + p];
      // Socket 2, round 5 gives 200005; since i stays below 100000, values never collide across
      // sockets.
      v = p * 100000 + i;
      batch.Add(pairs[p].out.get(), reinterpret_cast<const uint8_t*>(&v), sizeof v, &sink, &v);
    }
  }
  batch.Flush();
  EXPECT_TRUE(sink.failures.empty());
  for (uint32_t p = 0; p < 3; ++p) {
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < kPerSocket; ++i) want.push_back(p * 100000 + i);
    EXPECT_EQ(pairs[p].Drain(), want) << "socket " << p;
  }
}

// Sends that fail are reported, each with its own cookie and errno; the
// others go out.
TEST_P(DatagramBatchTest, ReportsEachFailedSendWithItsCookie) {
  Pair full, fine;
  const std::vector<uint8_t> filler(1024, 1);
  // Sends until the socket refuses, so the batch's send on full.out meets a full buffer.
  while (::send(full.out.get(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  int closedFds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, closedFds), 0);
  // With its peer closed, a send on orphan fails; the test requires only a nonzero errno.
  base::UniqueFd orphan(closedFds[0]);
  ::close(closedFds[1]);  // nobody at the other end

  Recorder sink;
  DatagramBatch batch(GetParam());
  const uint32_t v = 7;
  int cookies[3];
  batch.Add(full.out.get(), reinterpret_cast<const uint8_t*>(&v), sizeof v, &sink, &cookies[0]);
  batch.Add(fine.out.get(), reinterpret_cast<const uint8_t*>(&v), sizeof v, &sink, &cookies[1]);
  batch.Add(orphan.get(), reinterpret_cast<const uint8_t*>(&v), sizeof v, &sink, &cookies[2]);
  batch.Flush();
  ASSERT_EQ(sink.failures.size(), 2u);
  // Failures may be reported in either order, so they are put in cookie order before checking.
  if (sink.failures[0].cookie != &cookies[0]) std::swap(sink.failures[0], sink.failures[1]);
  EXPECT_EQ(sink.failures[0].cookie, &cookies[0]);
  EXPECT_EQ(sink.failures[0].error, EAGAIN);
  EXPECT_EQ(sink.failures[1].cookie, &cookies[2]);
  EXPECT_NE(sink.failures[1].error, 0);
  EXPECT_EQ(fine.Drain(), std::vector<uint32_t>{7});
}

INSTANTIATE_TEST_SUITE_P(Modes, DatagramBatchTest,
                         ::testing::Values(DatagramBatch::Mode::kIoUring, DatagramBatch::Mode::kPlainSends),
                         [](const auto& info) {
                           return std::string(info.param == DatagramBatch::Mode::kIoUring ? "IoUring" : "PlainSends");
                         });

}  // namespace
}  // namespace velmora::server
