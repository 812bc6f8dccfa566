/*
 * Sends one tick's payload to every listener port on loopback in one of several ways, chosen by
 * name. OpenFloor builds the sockets for each kind. The plain and uring kinds use one connected
 * socket per port, while sendmmsg and the uring send kinds share a few unconnected sockets and
 * address each datagram from Destinations. Each result is sorted into sent, would-block or failed
 * by Count.
 */
#include "tools/velmora_floor/floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/error_text.h"
#include "pkg/base/unique_fd.h"
#include "pkg/netio/socket_address.h"
#include "tools/velmora_floor/uring_floor.h"

namespace velmora::floors {
namespace {

using base::UniqueFd;

// With MSG_DONTWAIT a full buffer yields EAGAIN, which is counted, instead of stalling the tick.
// MSG_NOSIGNAL turns a broken send into an errno instead of SIGPIPE.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr size_t kMaxBatch = 1024;  // the kernel's UIO_MAXIOV caps sendmmsg

base::Error SystemError(const char* what) { return base::Error{std::string(what) + ": " + base::ErrorText(errno)}; }

// Reads errno only when result is negative, so nothing may run between the send and this call.
void Count(ssize_t result, SendCounts* counts) {
  if (result >= 0) {
    ++counts->sent;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ++counts->wouldBlock;
  } else {
    ++counts->failed;
  }
}

// One non-blocking UDP socket per listener, connected to it, as the server
// keeps them.
base::Result<std::vector<UniqueFd>> ConnectedSockets(const std::vector<uint16_t>& ports) {
  std::vector<UniqueFd> sockets;
  sockets.reserve(ports.size());
  for (uint16_t port : ports) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return SystemError("socket");
    const sockaddr_in addr = netio::LoopbackAddress(port);
    // Connecting fixes the destination, so each tick's send needs no address.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return SystemError("connect");
    sockets.push_back(std::move(fd));
  }
  return sockets;
}

class PlainFloor : public Floor {
 public:
  explicit PlainFloor(std::vector<UniqueFd> sockets) : sockets_(std::move(sockets)) {}

  base::MaybeError SendTick(std::span<const uint8_t> payload, SendCounts* counts) override {
    // Failures only show in counts; SendTick itself never reports an error here.
    for (const UniqueFd& fd : sockets_) Count(::send(fd.get(), payload.data(), payload.size(), kSendFlags), counts);
    return std::nullopt;
  }

 private:
  std::vector<UniqueFd> sockets_;
};

std::vector<sockaddr_in> Destinations(const std::vector<uint16_t>& ports) {
  std::vector<sockaddr_in> destinations;
  destinations.reserve(ports.size());
  for (uint16_t port : ports) destinations.push_back(netio::LoopbackAddress(port));
  return destinations;
}

// The unconnected sockets of the floors that address every datagram.
base::Result<std::vector<UniqueFd>> UnconnectedSockets(unsigned count) {
  std::vector<UniqueFd> sockets;
  for (unsigned i = 0; i < count; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return SystemError("socket");
    sockets.push_back(std::move(fd));
  }
  return sockets;
}

class SendmmsgFloor : public Floor {
 public:
  SendmmsgFloor(std::vector<UniqueFd> sockets, std::vector<sockaddr_in> destinations)
      : sockets_(std::move(sockets)), destinations_(std::move(destinations)), messages_(destinations_.size()) {}

  base::MaybeError SendTick(std::span<const uint8_t> payload, SendCounts* counts) override {
    // Every message carries the same chunk, as a tick's do.
    iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
    // msg_iov points at the local iov, so every header is rebuilt on each call rather than kept
    // from the last tick.
    for (size_t i = 0; i < messages_.size(); ++i) {
      msghdr& h = messages_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &destinations_[i];
      h.msg_namelen = sizeof destinations_[i];
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
    }
    // Socket g sends to the g-th contiguous group of listeners.
    const size_t n = messages_.size(), groups = sockets_.size();
    for (size_t g = 0; g < groups; ++g) {
      // Integer division splits n listeners evenly with no gaps. With n = 10 and 3 sockets, the
      // ranges are 0 to 3, 3 to 6 and 6 to 10.
      const size_t end = (g + 1) * n / groups;
      size_t next = g * n / groups;
      while (next < end) {
        const auto batch = static_cast<unsigned>(std::min(kMaxBatch, end - next));
        const int sent = ::sendmmsg(sockets_[g].get(), &messages_[next], batch, kSendFlags);
        // errno decides whether the failed message counts as would-block or failed.
        if (sent < 0) {
          // The first message of the batch failed: count it and go on past it.
          Count(-1, counts);
          ++next;
          continue;
        }
        // A short batch resumes at its first unsent message, which is retried in the next call and
        // counted there if it fails.
        counts->sent += static_cast<uint64_t>(sent);
        next += static_cast<size_t>(sent);
      }
    }
    return std::nullopt;
  }

  std::string Setup() const override {
    // A single socket adds nothing to the description.
    return sockets_.size() == 1 ? "" : std::to_string(sockets_.size()) + " sockets";
  }

 private:
  std::vector<UniqueFd> sockets_;
  std::vector<sockaddr_in> destinations_;
  std::vector<mmsghdr> messages_;
};

}  // namespace

const std::vector<std::string>& FloorKinds() {
  static const std::vector<std::string> kinds = {"plain", "uring", "sendmmsg", "uring-sendmsg", "uring-sendto"};
  return kinds;
}

base::Result<std::unique_ptr<Floor>> OpenFloor(const std::string& kind, const std::vector<uint16_t>& ports,
                                               const FloorOptions& options) {
  if (kind == "sendmmsg" || kind == "uring-sendmsg" || kind == "uring-sendto") {
    // At least one socket, so SendmmsgFloor never divides by zero groups.
    auto sockets = UnconnectedSockets(std::max(1u, options.sendSockets));
    if (!sockets.ok()) return sockets.error();
    if (kind == "uring-sendmsg") {
      return OpenUringSendmsgFloor(std::move(sockets.value()), Destinations(ports), options);
    }
    if (kind == "uring-sendto") {
      return OpenUringSendtoFloor(std::move(sockets.value()), Destinations(ports), options);
    }
    // Converted to the base pointer so it fits the Result type.
    std::unique_ptr<Floor> floor = std::make_unique<SendmmsgFloor>(std::move(sockets.value()), Destinations(ports));
    return floor;
  }
  // Any name outside FloorKinds ends here.
  if (kind != "plain" && kind != "uring") return base::Error{"no floor called " + kind};
  auto sockets = ConnectedSockets(ports);
  if (!sockets.ok()) return sockets.error();
  if (kind == "uring") return OpenUringFloor(std::move(sockets.value()), options);
  std::unique_ptr<Floor> floor = std::make_unique<PlainFloor>(std::move(sockets.value()));
  return floor;
}

}  // namespace velmora::floors
