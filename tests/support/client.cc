/*
 * Builds the control protocol's wire messages by hand and drives a test's TCP and UDP sockets
 * under deadlines. Every blocking step goes through WaitReadable, which polls against a
 * steady-clock deadline fixed once at the start of a call, so a read made of many recv calls still
 * ends within its timeout as a whole. ControlClient records its local address once when
 * constructed, and UdpReceiver binds when constructed and keeps the port it got.
 */
#include "tests/support/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A type byte, a one-byte length, then the text itself: AnnounceBytes("ab") gives 01 02 61 62.
Bytes TextReply(uint8_t type, std::string_view text) {
  Bytes out;
  out.reserve(2 + text.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A type byte, then `value` high byte first: HelloBytes(5000) gives 00 13 88, since 5000 is
// 0x1388.
Bytes U16Message(uint8_t type, uint16_t value) {
  return {type, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
}

// Milliseconds left until `deadline`, for poll.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as waiting forever; a passed deadline
  // must mean one immediate check instead.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is readable (or has hung up) before `deadline`.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    // Any event counts, so a hang-up or error also returns true and the recv that follows reports
    // it.
    if (r > 0) return true;
    if (r == 0) return false;
    // An interrupted poll retries with only the time still left; any other error gives up as a
    // timeout would.
    if (errno != EINTR) return false;
  }
}

std::string LocalAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Left empty when the socket's address cannot be read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

Bytes HelloBytes(uint16_t udpPort) { return U16Message(0, udpPort); }
Bytes SetStationBytes(uint16_t station) { return U16Message(1, station); }
Bytes WelcomeBytes(uint16_t stationCount) { return U16Message(0, stationCount); }
Bytes AnnounceBytes(std::string_view songName) { return TextReply(1, songName); }
Bytes InvalidCommandBytes(std::string_view reason) { return TextReply(2, reason); }

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

ControlClient::ControlClient(uint16_t port, Timeout timeout) : fd_(ConnectTcp(port, timeout)) {
  if (fd_.valid()) address_ = LocalAddress(fd_.get());
}

ControlClient::ControlClient(UniqueFd connected) : fd_(std::move(connected)) {
  if (fd_.valid()) address_ = LocalAddress(fd_.get());
}

bool ControlClient::Send(const Bytes& bytes) {
  if (!fd_.valid()) return false;
  ssize_t n;
  do {
    n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A single send call: a partial write counts as failure and is not finished.
  return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Bytes> ControlClient::Read(size_t n, Timeout timeout) {
  // One deadline for the whole read, not one per recv, so bytes arriving a few at a time cannot
  // stretch it.
  const auto deadline = Clock::now() + timeout;
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    if (!fd_.valid() || !WaitReadable(fd_.get(), deadline)) return std::nullopt;
    ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `n` bytes arrived.
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<Bytes> ControlClient::ReadUntilClosed(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    if (!fd_.valid() || !WaitReadable(fd_.get(), deadline)) return std::nullopt;
    ssize_t r = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;  // end of stream, or reset: closed either way
    out.insert(out.end(), buf, buf + r);
  }
}

UdpReceiver::UdpReceiver(const std::string& address, uint16_t port)
    : UdpReceiver(UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), address, port) {}

UdpReceiver::UdpReceiver(UniqueFd socket, const std::string& address, uint16_t port) : fd_(std::move(socket)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "udp socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::invalid_argument("address " + address);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "udp bind");
  }
  // Read back after bind so that a requested port 0 yields the port the system chose.
  port_ = ntohs(addr.sin_port);
}

std::optional<Datagram> UdpReceiver::Receive(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  uint8_t buf[65536];
  for (;;) {
    if (!WaitReadable(fd_.get(), deadline)) return std::nullopt;
    // MSG_DONTWAIT keeps recv from blocking past the deadline if readiness vanished after poll;
    // EAGAIN then goes back to poll.
    ssize_t r = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return std::nullopt;
    // Stamped after recv returns, so a datagram that sat queued gets the time it was read.
    return Datagram{Bytes(buf, buf + r), Clock::now()};
  }
}

void UdpReceiver::Drain() {
  uint8_t buf[65536];
  // Stops at the first failing recv, which with an empty queue is EAGAIN.
  while (::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace velmora::testing
