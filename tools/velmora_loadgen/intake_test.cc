#include "tools/velmora_loadgen/intake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::loadgen {
namespace {

struct Arrived {
  int listener;
  std::vector<uint8_t> data;
  int64_t ns;
};

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto intake = DatagramIntake::Create(
        2, htonl(INADDR_LOOPBACK), [this](int listener, std::span<const uint8_t> data, int64_t ns) {
          arrived_.push_back({listener, std::vector<uint8_t>(data.begin(), data.end()), ns});
        });
    ASSERT_TRUE(intake.ok()) << intake.error().text;
    intake_ = std::move(intake.value());
    for (int i = 0; i < 2; ++i) {
      auto port = intake_->Open(i);
      ASSERT_TRUE(port.ok()) << port.error().text;
      ports_.push_back(port.value());
    }
    ASSERT_NE(ports_[0], ports_[1]);
    sender_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sender_.valid());
  }

  void SendTo(int listener, std::vector<uint8_t> data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ports_[static_cast<size_t>(listener)]);
    ASSERT_EQ(::sendto(sender_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }

  // Polls the intake until `count` datagrams have arrived, or 10 s have passed.
  void RunUntil(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived_.size() < count && std::chrono::steady_clock::now() < deadline) {
      intake_->Poll(100);
    }
  }

  std::unique_ptr<DatagramIntake> intake_;
  std::vector<uint16_t> ports_;
  base::UniqueFd sender_;
  std::vector<Arrived> arrived_;
};

// Each datagram reaches the sink whole, under the listener whose port it was
// sent to, and a listener sent more than one turn's worth gets them all, in
// order, while the other is served too.
TEST_F(IntakeTest, EveryDatagramReachesItsListener) {
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) SendTo(0, std::vector<uint8_t>(1024, static_cast<uint8_t>(i)));
  SendTo(1, {7, 8, 9});
  RunUntil(kBurst + 1);
  ASSERT_EQ(arrived_.size(), size_t{kBurst + 1});
  int next = 0;
  for (const Arrived& a : arrived_) {
    if (a.listener == 1) {
      EXPECT_EQ(a.data, (std::vector<uint8_t>{7, 8, 9}));
      continue;
    }
    ASSERT_EQ(a.listener, 0);
    EXPECT_EQ(a.data, std::vector<uint8_t>(1024, static_cast<uint8_t>(next)));
    ++next;
  }
  EXPECT_EQ(next, kBurst);
}

// A datagram's time is when the kernel took it in, not when the intake got
// round to reading it: lateness must not include this process's delays.
TEST_F(IntakeTest, ArrivalIsTheKernelsTimeNotTheReadersTime) {
  // The first socket on a machine to ask for timestamps turns them on for
  // all, but the kernel does that later, from a work queue; a datagram that
  // comes in before then is stamped only when it is read. One datagram
  // first, and a pause, so that the one measured comes after.
  SendTo(0, {0});
  RunUntil(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  arrived_.clear();
  const int64_t sent = RealtimeNs();
  SendTo(0, {1, 2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t read = RealtimeNs();
  RunUntil(1);
  ASSERT_EQ(arrived_.size(), 1u);
  EXPECT_GE(arrived_[0].ns, sent);
  EXPECT_LT(arrived_[0].ns, read - 200'000'000)
      << "stamped " << (read - arrived_[0].ns) / 1000 << " us before the read";
}

// The address the server's datagrams come to is the one connections to it
// leave from: on loopback, loopback's own.
TEST(LocalAddressTest, TowardsLoopbackIsLoopback) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(9);
  const base::Result<in_addr_t> local = LocalAddressTowards(server);
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_EQ(local.value(), htonl(INADDR_LOOPBACK));
}

}  // namespace
}  // namespace velmora::loadgen
