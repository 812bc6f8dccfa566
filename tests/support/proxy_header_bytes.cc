/*
 * Builds PROXY protocol headers byte by byte. Version 1 headers are text lines. Version 2 headers
 * are a fixed signature, a command-and-version byte, a family byte, a two-byte length and a body.
 * The version 2 builders assemble a body from addresses and ports and pass it to ProxyV2Raw, which
 * adds the rest.
 */
#include "tests/support/proxy_header_bytes.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

void AppendAddress(Bytes& out, const std::string& dotted) {
  in_addr a{};
  // Anything but dotted IPv4 text throws instead of writing a short address.
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) throw std::invalid_argument("address " + dotted);
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);  // network order already
  out.insert(out.end(), b, b + 4);
}

void AppendPort(Bytes& out, uint16_t port) {
  // High byte first: port 8080 gives 0x1F then 0x90.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes ProxyV1(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort) {
  // Both addresses come before both ports.
  return Text("PROXY TCP4 " + src + " " + dst + " " + std::to_string(srcPort) + " " + std::to_string(dstPort) + "\r\n");
}

Bytes ProxyV1Unknown() { return Text("PROXY UNKNOWN\r\n"); }

Bytes ProxyV2Raw(uint8_t versionCommand, uint8_t family, const Bytes& body) {
  Bytes out = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, versionCommand, family};
  // The body length, high byte first. The IPv4 body of two addresses and two ports is 12 bytes.
  AppendPort(out, static_cast<uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ProxyV2(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort) {
  Bytes body;
  AppendAddress(body, src);
  AppendAddress(body, dst);
  AppendPort(body, srcPort);
  AppendPort(body, dstPort);
  return ProxyV2Raw(0x21, 0x11, body);
}

Bytes ProxyV2Mapped(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort) {
  // Ten zero bytes and two 0xFF bytes go before each IPv4 address, making 16-byte addresses. The
  // body is 16 + 16 + 2 + 2 = 36 bytes.
  const Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  Bytes body = kMapped;
  AppendAddress(body, src);
  body.insert(body.end(), kMapped.begin(), kMapped.end());
  AppendAddress(body, dst);
  AppendPort(body, srcPort);
  AppendPort(body, dstPort);
  return ProxyV2Raw(0x21, 0x21, body);
}

Bytes ProxyV2Local() { return ProxyV2Raw(0x20, 0x00, {}); }

}  // namespace velmora::testing
