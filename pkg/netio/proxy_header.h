// The PROXY protocol header: what a TCP load balancer writes at the start of
// every connection it forwards, before any byte of the client's own, to name
// the client the connection is for. Version 1 is one text line
// ("PROXY TCP4 <src> <dst> <srcport> <dstport>\r\n"); version 2 is binary (a
// 12-byte signature, version and command, family, length, addresses, then
// optional TLVs). A balancer speaking for itself (its health checks) sends
// "PROXY UNKNOWN ..." or a version 2 LOCAL header, which name nobody.
//
// ParseProxyHeader only looks at bytes: the caller reads, and whatever
// follows the header (the client's first command often shares the segment)
// is left to it. Headers are accepted only from trusted balancers; see
// TrustedProxies.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_NETIO_PROXY_HEADER_H_
#define VELMORA_PKG_NETIO_PROXY_HEADER_H_

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/base/error.h"

namespace velmora::netio {

struct ProxyHeader {
  // Bytes the header occupies at the start of the connection.
  size_t size = 0;
  // The client's address and port; nullopt when the balancer speaks for
  // itself (LOCAL, UNKNOWN) and the connection is to be served as a direct
  // one from the balancer.
  std::optional<asio::ip::tcp::endpoint> source;
};

// A version 1 line, CR LF included, is never longer than this.
inline constexpr size_t kMaxProxyHeaderV1Size = 107;
// Version 2 announces its length up front (up to 64 KiB); longer headers than
// this are refused rather than buffered. Addresses take at most 216 bytes
// (two Unix paths), which leaves ample room for the TLVs balancers add.
inline constexpr size_t kMaxProxyHeaderV2Size = 512;
// The longest header of either version.
inline constexpr size_t kMaxProxyHeaderSize = kMaxProxyHeaderV2Size;

// Parses the header at the start of `bytes`, the first bytes of a connection
// in the order received. Returns:
//   - the header, once `bytes` begin with a whole, valid one;
//   - nullopt while `bytes` could still be the start of one: read more and
//     call again with everything received so far;
//   - an error as soon as they cannot: not a header, malformed, longer than
//     allowed, or naming a client that is not TCP over IPv4. A version 2
//     header for TCP over IPv6 whose source is IPv4-mapped (::ffff:a.b.c.d)
//     names that IPv4 client; any other IPv6 source is refused.
base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::span<const uint8_t> bytes);

// Whether a trusted balancer connecting from `balancer` may name `source` as
// its client: an error for an address no client can have (0.0.0.0/8,
// multicast 224.0.0.0/4, reserved 240.0.0.0/4, broadcast), and for loopback
// (127.0.0.0/8) unless the balancer itself connects from loopback, as it
// does when it runs on the server's own host. Otherwise a process on the
// balancer's host could aim a station at the server's own loopback services.
base::MaybeError CheckHeaderSource(const asio::ip::address_v4& source, const asio::ip::address& balancer);

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_PROXY_HEADER_H_
