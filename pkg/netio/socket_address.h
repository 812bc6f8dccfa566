// The kernel's form of an IPv4 address and port, as every socket call here
// takes it.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_NETIO_SOCKET_ADDRESS_H_
#define VELMORA_PKG_NETIO_SOCKET_ADDRESS_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace velmora::netio {

// `address` and `port` in host byte order.
inline sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return to;
}

inline sockaddr_in LoopbackAddress(uint16_t port) { return SocketAddress(INADDR_LOOPBACK, port); }

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_SOCKET_ADDRESS_H_
