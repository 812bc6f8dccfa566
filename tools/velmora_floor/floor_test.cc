#include "tools/velmora_floor/floor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "tools/velmora_floor/drainer.h"
#include "tools/velmora_floor/runner.h"

namespace velmora::floors {
namespace {

using base::UniqueFd;

RunOptions Quick(int64_t ticks) {
  RunOptions r;
  r.ticks = ticks;
  r.warmupTicks = 1;
  r.tick = std::chrono::milliseconds(1);
  return r;
}

// Ports on loopback where nobody listens: bound, then closed again.
std::vector<uint16_t> ClosedPorts(int n) {
  std::vector<UniqueFd> held;
  std::vector<uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ports.push_back(ntohs(addr.sin_port));
    held.push_back(std::move(fd));
  }
  return ports;
}

// Every floor reaches every listener on every tick, and the receiving
// process counts each datagram once; a ring smaller than the listeners
// takes several submissions per tick, the last one partial.
TEST(FloorTest, EveryFloorDeliversEveryDatagram) {
  struct Case {
    std::string kind;
    FloorOptions options;
  };
  FloorOptions smallRing;
  smallRing.ringEntries = 16;
  FloorOptions fixed = smallRing;
  fixed.fixedFiles = true;
  FloorOptions untuned = smallRing;
  untuned.tunedSetup = false;
  FloorOptions spread = smallRing;
  spread.sendSockets = 3;
  const std::vector<Case> cases = {
      {"plain", {}},
      {"uring", smallRing},
      {"uring", fixed},
      {"uring", untuned},
      {"sendmmsg", {}},
      {"sendmmsg", spread},
      {"uring-sendmsg", smallRing},
      {"uring-sendmsg", spread},
      {"uring-sendto", smallRing},
      {"uring-sendto", spread},
  };
  constexpr int kListeners = 40;
  auto drainer = Drainer::Start(kListeners, -1);
  ASSERT_TRUE(drainer.ok()) << drainer.error().text;
  ASSERT_EQ(drainer.value()->ports().size(), size_t{kListeners});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.options.fixedFiles ? " with fixed files" : "") +
                 (c.options.tunedSetup ? "" : ", untuned ring") +
                 (c.options.sendSockets > 1 ? ", several sockets" : ""));
    const FloorFigures f = RunFloor(c.kind, *drainer.value(), c.options, Quick(5));
    if (c.kind.starts_with("uring") && !f.available) {
      // Not every machine can run it, but it must say why.
      EXPECT_FALSE(f.error.empty());
      continue;
    }
    ASSERT_TRUE(f.available) << f.error;
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.ticks, 5);
    EXPECT_EQ(f.datagrams, 5 * kListeners);
    EXPECT_EQ(f.counts.sent, uint64_t{5 * kListeners});
    EXPECT_EQ(f.counts.wouldBlock + f.counts.failed, 0u);
    EXPECT_EQ(f.sentAll, uint64_t{6 * kListeners});
    EXPECT_EQ(f.received, f.sentAll);
    EXPECT_GT(f.cpuUsPerDatagram, 0);
    EXPECT_GT(f.fanoutMaxMs, 0);
    EXPECT_GE(f.fanoutMaxMs, f.fanoutMeanMs);
  }
}

// A send that fails is counted and the tick goes on. A connected socket
// learns that nobody listens from the ICMP answer to its first datagram and
// fails a later send; the shared unconnected socket of sendmmsg hears
// nothing back and keeps sending.
TEST(FloorTest, FailedSendsAreCountedAndTheTickGoesOn) {
  struct Case {
    std::string kind;
    bool expectFailures;
  };
  const std::vector<Case> cases = {{"plain", true}, {"uring", true}, {"sendmmsg", false}};
  const std::vector<uint16_t> ports = ClosedPorts(3);
  const std::vector<uint8_t> payload(1024, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto floor = OpenFloor(c.kind, ports, FloorOptions{});
    if (c.kind == "uring" && !floor.ok()) continue;  // unavailable here
    ASSERT_TRUE(floor.ok()) << floor.error().text;
    SendCounts counts;
    for (int tick = 0; tick < 4; ++tick) {
      base::MaybeError failed = floor.value()->SendTick(payload, &counts);
      ASSERT_FALSE(failed) << failed->text;
    }
    EXPECT_EQ(counts.sent + counts.wouldBlock + counts.failed, 12u);
    EXPECT_GT(counts.sent, 0u);
    if (c.expectFailures) {
      EXPECT_GT(counts.failed, 0u);
    } else {
      EXPECT_EQ(counts.failed, 0u);
    }
  }
}

// Where io_uring is forbidden, as container seccomp profiles often do, the
// io_uring floor says so instead of failing the run.
TEST(FloorDeathTest, UringForbiddenBySeccompIsReportedUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto forbidUringAndTry = [] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      std::_Exit(3);
    }
    auto drainer = Drainer::Start(4, -1);
    if (!drainer.ok()) std::_Exit(4);
    const FloorFigures uring = RunFloor("uring", *drainer.value(), FloorOptions{}, Quick(2));
    const FloorFigures plain = RunFloor("plain", *drainer.value(), FloorOptions{}, Quick(2));
    const bool ok = !uring.available && !uring.error.empty() && plain.available && plain.received == 12;
    std::fprintf(stderr, "uring: %s\n", uring.error.c_str());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(forbidUringAndTry(), ::testing::ExitedWithCode(0), "uring: ");
}

}  // namespace
}  // namespace velmora::floors
