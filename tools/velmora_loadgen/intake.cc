/*
 * Receives and timestamps UDP datagrams for many listeners on one thread. Create makes the epoll
 * set and sizes the socket table, and Open must then run for each listener before its datagrams
 * can arrive: it binds a non-blocking socket to the local address on a kernel-chosen port and
 * registers it under the listener's index. Poll waits on the set and hands each ready index to
 * Drain, which reads up to 16 datagrams and passes each to the sink with the kernel's arrival
 * stamp, or the read time when there is none.
 */
#include "tools/velmora_loadgen/intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "pkg/base/error_text.h"

namespace velmora::loadgen {
namespace {

// Ready sockets taken per wake-up, and datagrams per socket before the next
// one's turn.
constexpr int kEventsPerWake = 512;
constexpr int kDatagramsPerTurn = 16;
// Room for a few seconds of one listener's stream.
constexpr int kReceiveBufferBytes = 1 << 20;

base::Error SystemError(const char* what) { return base::Error{std::string(what) + ": " + base::ErrorText(errno)}; }

}  // namespace

int64_t RealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // For example, tv_sec 2 and tv_nsec 5 give 2'000'000'005.
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

base::Result<in_addr_t> LocalAddressTowards(const sockaddr_in& server) {
  // Connecting a UDP socket sends nothing; it only picks the route.
  base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return SystemError("udp socket");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    return SystemError("finding the local address towards the server");
  }
  return local.sin_addr.s_addr;
}

base::Result<std::unique_ptr<DatagramIntake>> DatagramIntake::Create(int listeners, in_addr_t local, Sink sink) {
  base::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return SystemError("epoll_create1");
  return std::unique_ptr<DatagramIntake>(new DatagramIntake(std::move(epoll), listeners, local, std::move(sink)));
}

DatagramIntake::DatagramIntake(base::UniqueFd epoll, int listeners, in_addr_t local, Sink sink)
    : epoll_(std::move(epoll)), local_(local), sockets_(static_cast<size_t>(listeners)), sink_(std::move(sink)) {}

base::Result<uint16_t> DatagramIntake::Open(int listener) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SystemError("udp socket");
  int on = 1;
  // Asks the kernel to stamp each datagram as it arrives; Drain reads the stamp back as
  // SCM_TIMESTAMPNS.
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int rcvbuf = kReceiveBufferBytes;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = local_;
  // The port in addr is 0, so bind takes one the kernel picks, and getsockname then reads that
  // port back into addr.
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return SystemError("udp bind");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The listener index rides in the event, so Poll can find the socket without a lookup.
  ev.data.u32 = static_cast<uint32_t>(listener);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) < 0) return SystemError("epoll_ctl");
  // Stored only after every step above has succeeded.
  sockets_[static_cast<size_t>(listener)] = std::move(fd);
  return ntohs(addr.sin_port);
}

void DatagramIntake::Poll(int timeoutMs) {
  epoll_event events[kEventsPerWake];
  const int n = epoll_wait(epoll_.get(), events, kEventsPerWake, timeoutMs);
  // When epoll_wait fails, n is negative and no socket is drained.
  for (int i = 0; i < n; ++i) Drain(static_cast<int>(events[i].data.u32));
}

void DatagramIntake::Drain(int listener) {
  const int fd = sockets_[static_cast<size_t>(listener)].get();
  uint8_t buf[2048];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (int k = 0; k < kDatagramsPerTurn; ++k) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    // An empty socket fails with EAGAIN and ends the turn. EPOLLIN is level-triggered, so
    // datagrams left after 16 reads wake the set again.
    if (n < 0) return;
    int64_t ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        ns = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    // A zero stamp means no timestamp control message came with the datagram.
    if (ns == 0) ns = RealtimeNs();
    sink_(listener, std::span<const uint8_t>(buf, static_cast<size_t>(n)), ns);
  }
}

}  // namespace velmora::loadgen
