#include "pkg/netio/trusted_proxies.h"

#include <bit>
#include <optional>
#include <string>

#include "pkg/netio/ipv4_text.h"

namespace velmora::netio {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// `entry` in double quotes, with every byte that is not printable ASCII
// written as \xNN, so that the error stays one readable line whatever the
// variable holds.
std::string Quote(std::string_view entry) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : entry) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out + "\"";
}

constexpr int kWidestPrefix = 8;

uint32_t MaskOf(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view text) {
  TrustedProxies trusted;
  if (Trim(text).empty()) return trusted;
  int index = 0;
  for (;;) {
    ++index;
    const size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    const std::string quoted = Quote(entry);
    if (entry.empty()) return base::Error{"entry " + std::to_string(index) + " is empty"};
    const size_t slash = entry.find('/');
    std::optional<asio::ip::address_v4> address = ParseIPv4(entry.substr(0, slash));
    if (!address) return base::Error{quoted + " is not an IPv4 address or CIDR block"};
    int bits = 32;
    if (slash != std::string_view::npos) {
      // A prefix length 0 to 32, plain decimal.
      std::optional<uint32_t> prefix = ParseDecimal(entry.substr(slash + 1), 2, 32);
      if (!prefix) return base::Error{quoted + " has no prefix length from 0 to 32 after its \"/\""};
      bits = static_cast<int>(*prefix);
      // A balancer is a few known addresses. A block this wide trusts
      // machines nobody chose, and 0.0.0.0/0 would let every client name any
      // address as its own.
      if (bits < kWidestPrefix) {
        std::string why = quoted;
        why.append(" is wider than /").append(std::to_string(kWidestPrefix));
        why.append("; list the balancers' own addresses");
        return base::Error{std::move(why)};
      }
    }
    const uint32_t mask = MaskOf(bits);
    const uint32_t value = address->to_uint();
    if ((value & ~mask) != 0) {
      const std::string network = asio::ip::address_v4(value & mask).to_string() + "/" + std::to_string(bits);
      return base::Error{quoted + " has host bits set (the block would be " + network + ")"};
    }
    trusted.blocks_.push_back(Block{value, mask});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return trusted;
}

std::string TrustedProxies::ToString() const {
  std::string out;
  for (const Block& block : blocks_) {
    if (!out.empty()) out += ", ";
    out += asio::ip::address_v4(block.network).to_string();
    // Appended piece by piece: g++ 12 at -O3 warns, wrongly, of overlapping
    // copies in "/" + std::to_string(...).
    if (block.mask != ~uint32_t{0}) out.append("/").append(std::to_string(std::popcount(block.mask)));
  }
  return out;
}

bool TrustedProxies::Contains(const asio::ip::address& address) const {
  if (!address.is_v4()) return false;
  const uint32_t value = address.to_v4().to_uint();
  for (const Block& block : blocks_) {
    if ((value & block.mask) == block.network) return true;
  }
  return false;
}

}  // namespace velmora::netio
