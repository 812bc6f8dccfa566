/*
 * Parses decimal numbers, dotted-quad IPv4 addresses and port numbers from text, all through
 * ParseDecimal.
 */
#include "pkg/netio/ipv4_text.h"

namespace velmora::netio {

std::optional<uint32_t> ParseDecimal(std::string_view text, size_t maxDigits, uint32_t max) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  // Leading zeros such as "08" are refused while "0" is taken. The digit cap also keeps value far
  // from uint32_t overflow: five digits reach at most 99999.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<asio::ip::address_v4> ParseIPv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<uint32_t> octet = ParseDecimal(text.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return asio::ip::address_v4(address);
}

std::optional<uint16_t> ParsePortNumber(std::string_view text) {
  std::optional<uint32_t> port = ParseDecimal(text, 5, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

}  // namespace velmora::netio
