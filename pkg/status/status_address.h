// The status page's address, from VELMORA_STATUS_ADDR: a dotted IPv4
// address, a colon and a port 1 to 65535, such as "127.0.0.1:8016"
// (0.0.0.0 for every local address). Spaces or tabs around it are ignored;
// an empty value (or one of only spaces) means no status page. Parsed as
// strictly as the trusted-balancer list, for the same reason: a value a
// human might read one way and a library another is refused.
//
// ListenStatus opens the listening socket at once, so that an address that
// cannot be bound stops the server before anything else is opened.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_STATUS_STATUS_ADDRESS_H_
#define VELMORA_PKG_STATUS_STATUS_ADDRESS_H_

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace velmora::status {

struct StatusAddress {
  asio::ip::address_v4 address;
  uint16_t port = 0;

  // "127.0.0.1:8016".
  std::string ToString() const;
};

// The address in `text`, nullopt for none, or an error saying what is wrong
// with it.
base::Result<std::optional<StatusAddress>> ParseStatusAddress(std::string_view text);

// A non-blocking TCP socket listening on `where`, or the reason why not,
// worded as the control port's ("listen tcp4 127.0.0.1:8016: bind: address
// already in use").
base::Result<base::UniqueFd> ListenStatus(const StatusAddress& where);

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_STATUS_ADDRESS_H_
