/*
 * Writes an address and port as "address:port", with no brackets.
 */
#include "pkg/base/endpoint.h"

namespace velmora::base {

std::string FormatEndpoint(const asio::ip::address& address, uint16_t port) {
  return address.to_string() + ":" + std::to_string(port);
}

}  // namespace velmora::base
