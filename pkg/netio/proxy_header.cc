/*
 * Decides, from the bytes received so far, whether a connection starts with a version 1 or version
 * 2 PROXY header. ParseProxyHeader picks the version from the first byte. The version parser then
 * returns a header, an error, or an empty optional meaning more bytes are needed; each decides as
 * early as the bytes allow. CheckHeaderSource is a separate check, applied afterwards to a parsed
 * source, which refuses address blocks no forwarded client can have.
 */
#include "pkg/netio/proxy_header.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/netio/ipv4_text.h"

namespace velmora::netio {
namespace {

using Parsed = base::Result<std::optional<ProxyHeader>>;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2FixedSize = 16;        // signature, version and command, family, length
constexpr size_t kV2Ipv4AddressSize = 12;  // two addresses, two ports
constexpr size_t kV2Ipv6AddressSize = 36;
constexpr uint8_t kV2Version = 0x2;
constexpr uint8_t kV2Local = 0x0;
constexpr uint8_t kV2Proxy = 0x1;
constexpr uint8_t kV2TcpOverIpv4 = 0x11;
constexpr uint8_t kV2TcpOverIpv6 = 0x21;
// An IPv4-mapped IPv6 address is these 12 bytes, then the IPv4 address.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr size_t kTlvHeaderSize = 3;  // type, then a 16-bit length

const base::Error kNotAHeader{"not a PROXY protocol header"};

// Whether `bytes`, as far as they go, agree with the start of `expected`.
template <typename Expected>
bool AgreesWith(std::span<const uint8_t> bytes, const Expected& expected) {
  // Comparing only the bytes received lets a partial prefix such as "PRO" count as a possible
  // header rather than a refusal.
  const size_t n = std::min(bytes.size(), std::size(expected));
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != static_cast<uint8_t>(expected[i])) return false;
  }
  return true;
}

uint16_t Be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

std::vector<std::string_view> SplitOnSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t space = line.find(' ');
    // Each space ends a field, so "A  B" yields an empty middle field and a line with no space
    // yields one field. fields is never empty, which lets ParseV1Fields read fields[0] unchecked.
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

// The fields of a version 1 line between "PROXY " and CR LF.
Parsed ParseV1Fields(std::string_view line, size_t size) {
  const std::vector<std::string_view> fields = SplitOnSpaces(line);
  // UNKNOWN is accepted whatever follows it on the line; size, passed in by ParseV1, covers the
  // whole line with its CR LF.
  if (fields[0] == "UNKNOWN") return std::optional<ProxyHeader>(ProxyHeader{size, std::nullopt});
  if (fields[0] == "TCP6") return base::Error{"version 1 header: TCP6 is not IPv4"};
  if (fields[0] != "TCP4") return base::Error{"version 1 header: unknown protocol"};
  if (fields.size() != 5) return base::Error{"version 1 header: TCP4 needs four fields, each after one space"};
  std::optional<asio::ip::address_v4> source = ParseIPv4(fields[1]);
  if (!source) return base::Error{"version 1 header: malformed source address"};
  if (!ParseIPv4(fields[2])) return base::Error{"version 1 header: malformed destination address"};
  std::optional<uint16_t> sourcePort = ParsePortNumber(fields[3]);
  if (!sourcePort) return base::Error{"version 1 header: malformed source port"};
  if (!ParsePortNumber(fields[4])) return base::Error{"version 1 header: malformed destination port"};
  return std::optional<ProxyHeader>(ProxyHeader{size, asio::ip::tcp::endpoint(*source, *sourcePort)});
}

Parsed ParseV1(std::span<const uint8_t> bytes) {
  if (!AgreesWith(bytes, kV1Prefix)) return kNotAHeader;
  // With CR LF the line may take kMaxProxyHeaderV1Size bytes, so its CR comes
  // no later than two bytes before that.
  const size_t lastCr = kMaxProxyHeaderV1Size - 2;
  // With lastCr at 105, indices 6 to 105 are searched. A CR at 105 followed by an LF at 106 makes
  // a 107-byte header.
  const size_t searched = std::min(bytes.size(), lastCr + 1);
  for (size_t i = kV1Prefix.size(); i < searched; ++i) {
    if (bytes[i] == '\n') return base::Error{"version 1 header: line feed without carriage return"};
    if (bytes[i] != '\r') continue;
    // A CR as the last byte received may still be followed by its LF, so more bytes are asked for.
    if (i + 1 == bytes.size()) return std::optional<ProxyHeader>();
    if (bytes[i + 1] != '\n') return base::Error{"version 1 header: carriage return without line feed"};
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()) + kV1Prefix.size(), i - kV1Prefix.size());
    return ParseV1Fields(line, i + 2);
  }
  // Once more than 105 bytes have arrived without a CR, the line can no longer fit. With fewer,
  // the CR may still come.
  if (bytes.size() > lastCr) return base::Error{"version 1 header: no CR LF within 107 bytes"};
  return std::optional<ProxyHeader>();
}

// Whether the TLVs in `tlvs` exactly fill it.
bool TlvsFit(std::span<const uint8_t> tlvs) {
  while (!tlvs.empty()) {
    if (tlvs.size() < kTlvHeaderSize) return false;
    // Each TLV is a type byte followed by a big-endian length at offsets 1 and 2. Five bytes {t,
    // 0, 2, x, y} form one TLV with next = 5, filling the span exactly.
    const size_t next = kTlvHeaderSize + Be16(tlvs, 1);
    if (next > tlvs.size()) return false;
    tlvs = tlvs.subspan(next);
  }
  return true;
}

Parsed ParseV2(std::span<const uint8_t> bytes) {
  if (!AgreesWith(bytes, kV2Signature)) return kNotAHeader;
  // Version and command are judged as soon as byte 12 arrives, so a bad one is refused before the
  // length is known.
  if (bytes.size() > kV2Signature.size()) {
    const uint8_t version = bytes[12] >> 4;
    const uint8_t command = bytes[12] & 0xF;
    if (version != kV2Version) return base::Error{"version 2 header: unknown version " + std::to_string(version)};
    if (command != kV2Local && command != kV2Proxy) {
      return base::Error{"version 2 header: unknown command " + std::to_string(command)};
    }
  }
  if (bytes.size() < kV2FixedSize) return std::optional<ProxyHeader>();
  // Bytes 14 and 15 give the length after the fixed part. An IPv4 header without TLVs announces 12
  // and occupies 28 bytes.
  const size_t size = kV2FixedSize + Be16(bytes, 14);
  if (size > kMaxProxyHeaderV2Size) {
    return base::Error{"version 2 header: " + std::to_string(size) + " bytes, more than " +
                       std::to_string(kMaxProxyHeaderV2Size)};
  }
  if (bytes.size() < size) return std::optional<ProxyHeader>();
  // A balancer speaking for itself: whatever the rest holds is skipped.
  if ((bytes[12] & 0xF) == kV2Local) return std::optional<ProxyHeader>(ProxyHeader{size, std::nullopt});
  // A balancer listening on IPv6 describes its IPv4 clients by their mapped
  // addresses; those are IPv4 clients like any other.
  const bool v6 = bytes[13] == kV2TcpOverIpv6;
  if (bytes[13] != kV2TcpOverIpv4 && !v6) return base::Error{"version 2 header: the client is not TCP over IPv4"};
  const size_t addressSize = v6 ? kV2Ipv6AddressSize : kV2Ipv4AddressSize;
  if (size < kV2FixedSize + addressSize) {
    return base::Error{v6 ? "version 2 header: too short for IPv6 addresses"
                          : "version 2 header: too short for IPv4 addresses"};
  }
  // Only the source's 12-byte prefix at offset 16 is compared.
  if (v6 && !std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin() + kV2FixedSize)) {
    return base::Error{"version 2 header: the client's IPv6 address is not IPv4-mapped"};
  }
  // TLVs run from the end of the address block to size; for IPv4 that is from offset 28 onward.
  if (!TlvsFit(bytes.subspan(kV2FixedSize + addressSize, size - kV2FixedSize - addressSize))) {
    return base::Error{"version 2 header: TLVs do not fill the header"};
  }
  // Source address, destination address, source port, destination port.
  const size_t sourceAt = kV2FixedSize + (v6 ? kV4MappedPrefix.size() : 0);
  const size_t sourcePortAt = kV2FixedSize + addressSize - 4;
  const asio::ip::address_v4 source(Be32(bytes, sourceAt));
  const uint16_t sourcePort = Be16(bytes, sourcePortAt);
  return std::optional<ProxyHeader>(ProxyHeader{size, asio::ip::tcp::endpoint(source, sourcePort)});
}

// Addresses that no client connecting through a balancer can have: a
// header naming one would aim a stream at the server's own host, at a
// multicast group or at a whole network.
struct RefusedBlock {
  uint32_t network;
  uint32_t mask;
  const char* what;
};
constexpr uint32_t kLoopbackNetwork = 0x7F000000;  // 127.0.0.0/8
constexpr uint32_t kMask8 = 0xFF000000;
constexpr RefusedBlock kRefusedBlocks[] = {
    {0x00000000, kMask8, "in 0.0.0.0/8, which names no host"},
    {0xFFFFFFFF, 0xFFFFFFFF, "the broadcast address"},
    {0xE0000000, 0xF0000000, "multicast"},
    {0xF0000000, 0xF0000000, "reserved (240.0.0.0/4)"},
};

}  // namespace

base::MaybeError CheckHeaderSource(const asio::ip::address_v4& source, const asio::ip::address& balancer) {
  const uint32_t value = source.to_uint();
  const std::string named = "source address " + source.to_string() + " is ";
  for (const RefusedBlock& block : kRefusedBlocks) {
    if ((value & block.mask) == block.network) return base::Error{named + block.what};
  }
  // A balancer given as an IPv6 address counts as not on loopback, so it can never name a
  // 127.x.x.x client.
  const bool balancerOnLoopback = balancer.is_v4() && (balancer.to_v4().to_uint() & kMask8) == kLoopbackNetwork;
  if ((value & kMask8) == kLoopbackNetwork && !balancerOnLoopback) {
    return base::Error{named + "loopback, and the balancer is not"};
  }
  return std::nullopt;
}

base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::optional<ProxyHeader>();
  // The first byte picks the version: 'P' begins a version 1 line and 0x0D the version 2
  // signature. Each parser then checks the rest of its prefix.
  if (bytes[0] == static_cast<uint8_t>(kV1Prefix[0])) return ParseV1(bytes);
  if (bytes[0] == kV2Signature[0]) return ParseV2(bytes);
  return kNotAHeader;
}

}  // namespace velmora::netio
