// Strict parsing of IPv4 addresses and ports written as text, shared by the
// trusted-balancer list and the text form of the load balancer's header.
//
// Strict on purpose: these texts decide whose address a stream is sent to,
// so anything a human or another parser might read differently (leading
// zeros, which some libraries take as octal; signs; short forms such as
// "10.1") is refused rather than guessed at.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_NETIO_IPV4_TEXT_H_
#define VELMORA_PKG_NETIO_IPV4_TEXT_H_

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::netio {

// A decimal number of 1 to `maxDigits` digits without sign or leading zeros
// ("0" itself is fine), at most `max`. nullopt for anything else.
std::optional<uint32_t> ParseDecimal(std::string_view text, size_t maxDigits, uint32_t max);

// A dotted quad: four decimal numbers 0 to 255 separated by ".", each without
// leading zeros ("0" itself is fine). nullopt for anything else.
std::optional<asio::ip::address_v4> ParseIPv4(std::string_view text);

// A decimal number 0 to 65535 without sign or leading zeros. nullopt for
// anything else.
std::optional<uint16_t> ParsePortNumber(std::string_view text);

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_IPV4_TEXT_H_
