// TrustedProxies: the load balancers whose connections begin with a PROXY
// protocol header naming the real client. Only a connection whose own peer
// address is on this list may name a client; any other connection is served
// as it is, so no client can aim a station's stream at someone else's
// address by writing a header itself.
//
// The list comes from VELMORA_TRUSTED_PROXIES: comma-separated IPv4
// addresses ("10.0.0.5") and CIDR blocks ("10.0.0.0/24"), with optional
// spaces or tabs around each entry. An empty value (or one of only spaces)
// trusts nobody, which is the default.
//
// Thread-safety: immutable once parsed; share freely.
#ifndef VELMORA_PKG_NETIO_TRUSTED_PROXIES_H_
#define VELMORA_PKG_NETIO_TRUSTED_PROXIES_H_

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace velmora::netio {

class TrustedProxies {
 public:
  // Trusts nobody.
  TrustedProxies() = default;

  // The list in `text`, or an error naming the first entry that is not an
  // address or block. A block whose address has bits set beyond its prefix
  // ("10.0.0.1/8") is refused: it is more likely a typing error than a
  // request to trust the whole block. So is a block wider than /8
  // (0.0.0.0/0 above all), which would trust machines nobody chose.
  static base::Result<TrustedProxies> Parse(std::string_view text);

  bool empty() const { return blocks_.empty(); }

  // The list in the order given, comma-separated: addresses alone, blocks
  // with their prefix length ("192.0.2.5, 10.1.0.0/24"); "" when empty.
  std::string ToString() const;

  // Whether `address` lies in one of the blocks. Never for non-IPv4.
  bool Contains(const asio::ip::address& address) const;

 private:
  struct Block {
    uint32_t network;
    uint32_t mask;
  };
  std::vector<Block> blocks_;
};

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_TRUSTED_PROXIES_H_
