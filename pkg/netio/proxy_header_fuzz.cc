// Drives the PROXY protocol header parser with arbitrary connection starts.
// For every prefix of the input, as if the bytes had arrived one at a time,
// the parser must ask for more until it reaches a verdict, and from then on
// give the same verdict however many bytes follow: a header never depends on
// bytes after its end, and a refusal is never withdrawn. It must reach a
// verdict within the longest header it accepts, and a header's source must
// be the one written in it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "pkg/netio/proxy_header.h"

using velmora::base::Result;
using velmora::netio::kMaxProxyHeaderSize;
using velmora::netio::kMaxProxyHeaderV1Size;
using velmora::netio::ParseProxyHeader;
using velmora::netio::ProxyHeader;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using Parsed = Result<std::optional<ProxyHeader>>;

bool Same(const Parsed& a, const Parsed& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  if (a.value().has_value() != b.value().has_value()) return false;
  if (!a.value()) return true;
  return a.value()->size == b.value()->size && a.value()->source == b.value()->source;
}

// The source the header's own bytes name, checked against the parse.
void CheckSource(std::span<const uint8_t> bytes, const ProxyHeader& h) {
  if (!h.source) return;
  Check(h.source->address().is_v4());
  if (bytes[0] == 'P') {
    Check(h.size <= kMaxProxyHeaderV1Size);
    const std::string line(bytes.begin(), bytes.begin() + static_cast<long>(h.size));
    const std::string start = "PROXY TCP4 " + h.source->address().to_string() + " ";
    Check(line.compare(0, start.size(), start) == 0);
    Check(line.find(" " + std::to_string(h.source->port()) + " ") != std::string::npos);
  } else if (bytes[13] == 0x21) {
    // TCP over IPv6: only an IPv4-mapped source (::ffff:a.b.c.d) is taken.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    Check(std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin() + 16));
    const auto a = h.source->address().to_v4().to_bytes();
    Check(std::equal(a.begin(), a.end(), bytes.begin() + 28));
    Check(h.source->port() == (bytes[48] << 8 | bytes[49]));
  } else {
    Check(bytes[13] == 0x11);
    const auto a = h.source->address().to_v4().to_bytes();
    Check(std::equal(a.begin(), a.end(), bytes.begin() + 16));
    Check(h.source->port() == (bytes[24] << 8 | bytes[25]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  std::optional<Parsed> verdict;
  const size_t longest = std::min(size, kMaxProxyHeaderSize + 1);
  for (size_t n = 0; n <= longest; ++n) {
    Parsed got = ParseProxyHeader(all.first(n));
    if (verdict) {
      Check(Same(got, *verdict));
      continue;
    }
    if (got.ok() && !got.value()) {
      Check(n < kMaxProxyHeaderSize);  // still waiting: must be within bounds
      continue;
    }
    verdict = std::move(got);
    if (verdict->ok()) {
      const ProxyHeader& h = *verdict->value();
      Check(h.size == n);  // complete exactly when its last byte arrives
      CheckSource(all, h);
    }
  }
  if (verdict) Check(Same(ParseProxyHeader(all), *verdict));
  return 0;
}
