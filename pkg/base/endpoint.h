// FormatEndpoint: an address and port as log lines and error texts name them,
// "a.b.c.d:port". The one spelling for every endpoint the server shows: the
// control connection's two ends, a listener's UDP destination, its AddrID.
//
// Thread-safety: a pure function, safe from any thread.
#ifndef VELMORA_PKG_BASE_ENDPOINT_H_
#define VELMORA_PKG_BASE_ENDPOINT_H_

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace velmora::base {

// The address as Asio writes it, a colon and the port in decimal. An IPv6
// address gets no brackets ("::1:8000"); the server listens on IPv4 only.
std::string FormatEndpoint(const asio::ip::address& address, uint16_t port);

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_ENDPOINT_H_
