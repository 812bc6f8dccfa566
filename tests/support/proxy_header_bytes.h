// PROXY protocol headers as a load balancer writes them, built by hand
// rather than by the server's own code so that a fault there cannot hide
// itself. Addresses are dotted IPv4 texts.
//
// Thread-safety: pure functions.
#ifndef VELMORA_TESTS_SUPPORT_PROXY_HEADER_BYTES_H_
#define VELMORA_TESTS_SUPPORT_PROXY_HEADER_BYTES_H_

#include <cstdint>
#include <string>

#include "tests/support/client.h"

namespace velmora::testing {

// "PROXY TCP4 SRC DST SPORT DPORT\r\n".
Bytes ProxyV1(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort);
// "PROXY UNKNOWN\r\n", as balancers send for their health checks.
Bytes ProxyV1Unknown();
// Version 2, PROXY command, TCP over IPv4.
Bytes ProxyV2(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort);
// Version 2, PROXY command, TCP over IPv6 with both addresses IPv4-mapped
// (::ffff:SRC), as a balancer listening on IPv6 describes IPv4 clients.
Bytes ProxyV2Mapped(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort);
// Version 2, LOCAL command, no addresses, as balancers send for their health
// checks.
Bytes ProxyV2Local();
// Version 2 with the given command-and-version byte, family byte and body.
Bytes ProxyV2Raw(uint8_t versionCommand, uint8_t family, const Bytes& body);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_PROXY_HEADER_BYTES_H_
