/*
 * Reads the status page's address from text and opens a listening socket on it. ParseStatusAddress
 * trims the value, refuses any byte that is not printable, splits it at its last colon and hands
 * each half to the netio IPv4 and port parsers, so every error quotes the whole value.
 * ListenStatus then creates a non-blocking socket, sets SO_REUSEADDR, binds and listens. Each
 * failure is prefixed with the address and the step that failed.
 */
#include "pkg/status/status_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "pkg/base/error_text.h"
#include "pkg/netio/ipv4_text.h"
#include "pkg/netio/socket_address.h"

namespace velmora::status {
namespace {

// Connections waiting to be accepted; more than the page's own cap on
// connections, so that a burst waits rather than being refused.
constexpr int kListenBacklog = 128;

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether char is signed or unsigned, bytes from 0x80 up fail one of the two tests, so UTF-8 is
// refused along with control bytes.
bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string StatusAddress::ToString() const { return address.to_string() + ":" + std::to_string(port); }

base::Result<std::optional<StatusAddress>> ParseStatusAddress(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::optional<StatusAddress>();
  // Quoted only once it is known to print as one readable line.
  if (!PrintableAscii(text)) return base::Error{"the value holds a byte that is not printable ASCII"};
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error{quoted + " is not an IPv4 address and port, such as 127.0.0.1:8016"};
  }
  std::optional<asio::ip::address_v4> address = netio::ParseIPv4(text.substr(0, colon));
  if (!address) return base::Error{quoted + " does not start with an IPv4 address, such as 127.0.0.1"};
  std::optional<uint16_t> port = netio::ParsePortNumber(text.substr(colon + 1));
  // Port 0 would be one the system picks, which nobody could find.
  if (!port || *port == 0) return base::Error{quoted + " has no port from 1 to 65535 after its \":\""};
  return std::optional<StatusAddress>(StatusAddress{*address, *port});
}

base::Result<base::UniqueFd> ListenStatus(const StatusAddress& where) {
  const std::string prefix = "listen tcp4 " + where.ToString() + ": ";
  // Reads errno when it is called, so each use must come directly after the system call that
  // failed.
  auto failed = [&](const char* step) { return base::Error{prefix + step + ": " + base::ErrorText(errno)}; };
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed("socket");
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind the port while old connections on it still sit in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed("setsockopt");
  const sockaddr_in addr = netio::SocketAddress(where.address.to_uint(), where.port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(fd.get(), kListenBacklog) != 0) return failed("listen");
  return fd;
}

}  // namespace velmora::status
