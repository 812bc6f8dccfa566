/*
 * Tests ParseProxyHeader on whole, partial and overlong inputs, and CheckHeaderSource on the
 * addresses a balancer may name. Outcome folds each parse result into one string, so that tables
 * of cases compare against expected text. The parser gives an empty optional while it needs more
 * bytes, a header with its size and optional source once the header is whole, or an error.
 * ValidHeaders and BadHeaders are shared tables. Tests run each case as given, in every strict
 * prefix, and followed by client bytes, to show where the parser waits, stops and refuses.
 */
#include "pkg/netio/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/endpoint.h"

namespace velmora::netio {
namespace {

using Bytes = std::vector<uint8_t>;

// Client bytes placed after a header to show the parser stops at the header's end; on their own
// they are refused (the "HELLO" bad case).
const Bytes kHello = {0x00, 0x13, 0x88};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A version 2 header: signature, `verCmd`, `family`, the length of `body`,
// then `body` (addresses and TLVs).
Bytes V2(uint8_t verCmd, uint8_t family, const Bytes& body) {
  // The fixed part is 16 bytes: 12 signature bytes, `verCmd`, `family`, then the body length as
  // two bytes, high byte first. Only the low 16 bits of body.size() are kept, so an empty body
  // gives a 16-byte header.
  Bytes out = {0x0D,
               0x0A,
               0x0D,
               0x0A,
               0x00,
               0x0D,
               0x0A,
               0x51,
               0x55,
               0x49,
               0x54,
               0x0A,
               verCmd,
               family,
               static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
  return Cat(out, body);
}

// TCP over IPv4 addresses: 198.51.100.22:35646 -> 203.0.113.7:16800.
const Bytes kIpv4Addresses = {198, 51, 100, 22, 203, 0, 113, 7, 0x8B, 0x3E, 0x41, 0xA0};

// TCP over IPv6 addresses: `source` (16 bytes) port 35646 ->
// ::ffff:203.0.113.7 port 16800.
Bytes Ipv6Addresses(const Bytes& source) {
  // Each result is 36 bytes: 16 source, 16 destination, then 4 bytes of ports. A V2 header with
  // this body is 52 bytes, as the TCP6 cases expect.
  const Bytes destination = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
  return Cat(Cat(source, destination), {0x8B, 0x3E, 0x41, 0xA0});
}
const Bytes kMappedSource = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 22};
// ::198.51.100.22, the old IPv4-compatible form: not a mapped address.
const Bytes kCompatibleSource = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 22};
// 64:ff9b::198.51.100.22, a NAT64 address: IPv6, however it ends.
const Bytes kNat64Source = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 198, 51, 100, 22};

// The outcome as one text: "SIZE SOURCE" for a header ("-" when it names
// nobody), "more" while incomplete, or the error's text.
std::string Outcome(const Bytes& bytes) {
  // Three outcomes: an error, an empty optional (incomplete), or a header.
  base::Result<std::optional<ProxyHeader>> r = ParseProxyHeader(bytes);
  if (!r.ok()) return r.error().text;
  if (!r.value()) return "more";
  const ProxyHeader& h = *r.value();
  // h.size is the number of bytes the header used, so bytes after it are left unparsed.
  return std::to_string(h.size) + " " + (h.source ? base::FormatEndpoint(h.source->address(), h.source->port()) : "-");
}

// A named input and the text Outcome must give for it.
struct Case {
  std::string name;
  Bytes bytes;
  std::string want;
};

// A line of exactly `size` bytes, CR LF included: "PROXY UNKNOWN" padded.
std::string UnknownLineOf(size_t size) { return "PROXY UNKNOWN " + std::string(size - 16, 'x') + "\r\n"; }

const std::vector<Case>& ValidHeaders() {
  // A function-local static, built on first call and shared by reference by every test that uses
  // it.
  static const std::vector<Case> cases = {
      {"v1 TCP4", Text("PROXY TCP4 198.51.100.22 203.0.113.7 35646 16800\r\n"), "50 198.51.100.22:35646"},
      {"v1 lowest and highest ports", Text("PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"), "44 0.0.0.0:0"},
      {"v1 highest source port", Text("PROXY TCP4 10.0.0.1 10.0.0.2 65535 0\r\n"), "38 10.0.0.1:65535"},
      {"v1 UNKNOWN alone", Text("PROXY UNKNOWN\r\n"), "15 -"},
      {"v1 UNKNOWN with addresses", Text("PROXY UNKNOWN ::1 ::2 1 2\r\n"), "27 -"},
      {"v1 UNKNOWN, 107 bytes", Text(UnknownLineOf(107)), "107 -"},
      {"v2 PROXY TCP4", V2(0x21, 0x11, kIpv4Addresses), "28 198.51.100.22:35646"},
      {"v2 PROXY TCP4 with TLVs", V2(0x21, 0x11, Cat(kIpv4Addresses, {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00})),
       "36 198.51.100.22:35646"},
      {"v2 PROXY TCP4, 512 bytes", V2(0x21, 0x11, Cat(kIpv4Addresses, Cat({0x04, 0x01, 0xE1}, Bytes(481, 0)))),
       "512 198.51.100.22:35646"},
      {"v2 PROXY TCP6, IPv4-mapped source", V2(0x21, 0x21, Ipv6Addresses(kMappedSource)), "52 198.51.100.22:35646"},
      {"v2 PROXY TCP6, IPv4-mapped source, with TLVs",
       V2(0x21, 0x21, Cat(Ipv6Addresses(kMappedSource), {0x04, 0x00, 0x01, 0x00})), "56 198.51.100.22:35646"},
      {"v2 LOCAL, unspecified", V2(0x20, 0x00, {}), "16 -"},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kIpv4Addresses), "28 -"},
      {"v2 LOCAL, IPv6", V2(0x20, 0x21, Bytes(36, 1)), "52 -"},
  };
  // Sizes in the table are traced from their bytes. UnknownLineOf(107) gives 14 + 91 + 2 = 107.
  // The 512-byte v2 case is 16 + 12 + a 3-byte TLV whose length bytes 0x01 0xE1 give 481, plus 481
  // body bytes.
  return cases;
}

TEST(ProxyHeaderTest, ParsesBothVersions) {
  // Every valid case must parse to its exact size and source.
  for (const Case& c : ValidHeaders()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.bytes), c.want);
  }
}

// However the header is split across reads, the parser asks for more until
// it is whole, and never takes the client's bytes that follow it.
TEST(ProxyHeaderTest, WaitsForTheWholeHeaderAndStopsAtItsEnd) {
  for (const Case& c : ValidHeaders()) {
    SCOPED_TRACE(c.name);
    // Every strict prefix, including the empty input, must give "more". ASSERT stops at the first
    // prefix that does not, and streams the byte count that failed.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      ASSERT_EQ(Outcome(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n))), "more") << n << " bytes";
    }
    // One command after the header must not change the size or source.
    EXPECT_EQ(Outcome(Cat(c.bytes, kHello)), c.want);
    // Two commands after the header, to show nothing past the header's end is read.
    EXPECT_EQ(Outcome(Cat(c.bytes, Cat(kHello, {0x01, 0x00, 0x00}))), c.want);
  }
}

// v1, v2 and kFields are rebuilt on each call but are only used while the static table is first
// built.
const std::vector<Case>& BadHeaders() {
  const std::string v1 = "version 1 header: ";
  const std::string v2 = "version 2 header: ";
  const std::string kFields = v1 + "TCP4 needs four fields, each after one space";
  // Both oversized v2 cases are traced from their bytes. "v2 513 bytes" is 16 + 12 + 3 + 482, with
  // TLV length 0x01E2. "v2 65551 bytes, announced" is 16 + 0xFFFF, refused from its fixed part
  // alone.
  static const std::vector<Case> cases = {
      {"HELLO", kHello, "not a PROXY protocol header"},
      {"SET_STATION", {0x01, 0x00, 0x00}, "not a PROXY protocol header"},
      {"lower case", Text("proxy TCP4 10.0.0.1 10.0.0.2 1 2\r\n"), "not a PROXY protocol header"},
      {"no space after PROXY", Text("PROXYTCP4 10.0.0.1 10.0.0.2 1 2\r\n"), "not a PROXY protocol header"},
      {"HTTP", Text("POST / HTTP/1.1\r\n"), "not a PROXY protocol header"},
      {"v1 TCP6", Text("PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n"), v1 + "TCP6 is not IPv4"},
      {"v1 UDP4", Text("PROXY UDP4 10.0.0.1 10.0.0.2 1 2\r\n"), v1 + "unknown protocol"},
      {"v1 no protocol", Text("PROXY \r\n"), v1 + "unknown protocol"},
      {"v1 UNKNOWNX", Text("PROXY UNKNOWNX\r\n"), v1 + "unknown protocol"},
      {"v1 field missing", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1\r\n"), kFields},
      {"v1 field extra", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1 2 3\r\n"), kFields},
      {"v1 two spaces", Text("PROXY TCP4 10.0.0.1  10.0.0.2 1 2\r\n"), kFields},
      {"v1 trailing space", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1 2 \r\n"), kFields},
      {"v1 tab", Text("PROXY TCP4 10.0.0.1\t10.0.0.2 1 2\r\n"), kFields},
      {"v1 source octet", Text("PROXY TCP4 10.0.0.256 10.0.0.2 1 2\r\n"), v1 + "malformed source address"},
      {"v1 source short", Text("PROXY TCP4 10.0.1 10.0.0.2 1 2\r\n"), v1 + "malformed source address"},
      {"v1 source leading zero", Text("PROXY TCP4 10.0.0.01 10.0.0.2 1 2\r\n"), v1 + "malformed source address"},
      {"v1 source IPv6", Text("PROXY TCP4 ::1 10.0.0.2 1 2\r\n"), v1 + "malformed source address"},
      {"v1 destination", Text("PROXY TCP4 10.0.0.1 10.0.0 1 2\r\n"), v1 + "malformed destination address"},
      {"v1 source port too big", Text("PROXY TCP4 10.0.0.1 10.0.0.2 65536 2\r\n"), v1 + "malformed source port"},
      {"v1 source port leading zero", Text("PROXY TCP4 10.0.0.1 10.0.0.2 01 2\r\n"), v1 + "malformed source port"},
      {"v1 source port sign", Text("PROXY TCP4 10.0.0.1 10.0.0.2 +1 2\r\n"), v1 + "malformed source port"},
      {"v1 destination port", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1 x\r\n"), v1 + "malformed destination port"},
      {"v1 LF alone", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1 2\n"), v1 + "line feed without carriage return"},
      {"v1 CR alone", Text("PROXY TCP4 10.0.0.1 10.0.0.2 1 2\rX"), v1 + "carriage return without line feed"},
      {"v1 108 bytes", Text(UnknownLineOf(108)), v1 + "no CR LF within 107 bytes"},
      {"v1 no end", Text("PROXY " + std::string(200, 'A')), v1 + "no CR LF within 107 bytes"},
      {"v2 signature", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B},
       "not a PROXY protocol header"},
      {"v2 version 1", V2(0x11, 0x11, kIpv4Addresses), v2 + "unknown version 1"},
      {"v2 version 3", V2(0x31, 0x11, kIpv4Addresses), v2 + "unknown version 3"},
      {"v2 command 2", V2(0x22, 0x11, kIpv4Addresses), v2 + "unknown command 2"},
      {"v2 command 15", V2(0x2F, 0x00, {}), v2 + "unknown command 15"},
      {"v2 IPv6", V2(0x21, 0x21, Bytes(36, 1)), v2 + "the client's IPv6 address is not IPv4-mapped"},
      {"v2 IPv6, IPv4-compatible", V2(0x21, 0x21, Ipv6Addresses(kCompatibleSource)),
       v2 + "the client's IPv6 address is not IPv4-mapped"},
      {"v2 IPv6, NAT64", V2(0x21, 0x21, Ipv6Addresses(kNat64Source)),
       v2 + "the client's IPv6 address is not IPv4-mapped"},
      {"v2 IPv6, IPv4-sized", V2(0x21, 0x21, kIpv4Addresses), v2 + "too short for IPv6 addresses"},
      {"v2 IPv6 mapped, TLV overruns", V2(0x21, 0x21, Cat(Ipv6Addresses(kMappedSource), {0x04, 0x00, 0x02, 0x00})),
       v2 + "TLVs do not fill the header"},
      {"v2 UDP over IPv6", V2(0x21, 0x22, Ipv6Addresses(kMappedSource)), v2 + "the client is not TCP over IPv4"},
      {"v2 UDP over IPv4", V2(0x21, 0x12, kIpv4Addresses), v2 + "the client is not TCP over IPv4"},
      {"v2 Unix", V2(0x21, 0x31, Bytes(216, 'a')), v2 + "the client is not TCP over IPv4"},
      {"v2 PROXY unspecified", V2(0x21, 0x00, {}), v2 + "the client is not TCP over IPv4"},
      {"v2 IPv4, short", V2(0x21, 0x11, Bytes(kIpv4Addresses.begin(), kIpv4Addresses.begin() + 8)),
       v2 + "too short for IPv4 addresses"},
      {"v2 TLV overruns", V2(0x21, 0x11, Cat(kIpv4Addresses, {0x01, 0x00, 0x03, 'h', '2'})),
       v2 + "TLVs do not fill the header"},
      {"v2 TLV cut short", V2(0x21, 0x11, Cat(kIpv4Addresses, {0x01, 0x00})), v2 + "TLVs do not fill the header"},
      {"v2 513 bytes", V2(0x21, 0x11, Cat(kIpv4Addresses, Cat({0x04, 0x01, 0xE2}, Bytes(482, 0)))),
       v2 + "513 bytes, more than 512"},
      {"v2 65551 bytes, announced",
       Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0xFF, 0xFF},
       v2 + "65551 bytes, more than 512"},
  };
  // Shared by reference, like ValidHeaders.
  return cases;
}

TEST(ProxyHeaderTest, RefusesMalformedHeaders) {
  for (const Case& c : BadHeaders()) {
    SCOPED_TRACE(c.name);
    // The full input must give the expected error text exactly.
    EXPECT_EQ(Outcome(c.bytes), c.want);
    // No prefix of a bad header passes for a whole one, and what follows
    // does not change the verdict.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      // A prefix may still need more, or may already show the fault; either way it must never
      // parse as a header or give a different error.
      const std::string got = Outcome(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n)));
      ASSERT_TRUE(got == "more" || got == c.want) << n << " bytes: " << got;
    }
    // Client bytes after a bad header must leave the same error.
    EXPECT_EQ(Outcome(Cat(c.bytes, kHello)), c.want);
  }
}

// Bad bytes are refused as soon as they arrive rather than after a wait for
// more that the client would never send.
TEST(ProxyHeaderTest, RefusesEarly) {
  // A first byte of 0x00 cannot start either header form, so one byte is enough to refuse.
  EXPECT_EQ(Outcome({0x00}), "not a PROXY protocol header");
  // The fifth byte already breaks "PROXY", so there is no wait for a line end.
  EXPECT_EQ(Outcome(Text("PROXI")), "not a PROXY protocol header");
  // The fourth byte differs from the version 2 signature built by V2, so four bytes suffice.
  EXPECT_EQ(Outcome({0x0D, 0x0A, 0x0D, 0x0B}), "not a PROXY protocol header");
  Bytes thirteen = V2(0x31, 0x11, {});
  thirteen.resize(13);
  // Thirteen bytes end at `verCmd`; its high four bits are 3, which is enough to refuse before the
  // family or length arrive.
  EXPECT_EQ(Outcome(thirteen), "version 2 header: unknown version 3");
  Bytes oversized = V2(0x21, 0x11, Bytes(1000, 0));
  oversized.resize(16);
  // The 16 fixed bytes announce a 1000-byte body, so the total of 1016 is known and refused before
  // any body byte arrives.
  EXPECT_EQ(Outcome(oversized), "version 2 header: 1016 bytes, more than 512");
}

// Whom a balancer may name, on loopback (as in tests, or a balancer on the
// server's own host) and elsewhere: "" when it may, else the refusal.
TEST(ProxyHeaderTest, ChecksWhomTheBalancerNames) {
  // The suffixes of the refusal texts; each verdict is "source address SOURCE is " followed by one
  // of them.
  const std::string kLoopback = "loopback, and the balancer is not";
  const std::string kThisNetwork = "in 0.0.0.0/8, which names no host";
  struct Case {
    std::string source;
    std::string fromLoopback;
    std::string fromElsewhere;
  };
  const std::vector<Case> cases = {
      {"198.51.100.22", "", ""},
      {"10.0.0.1", "", ""},
      {"1.0.0.0", "", ""},
      {"126.255.255.255", "", ""},
      {"128.0.0.0", "", ""},
      {"223.255.255.255", "", ""},
      {"127.0.0.1", "", kLoopback},
      {"127.0.0.2", "", kLoopback},
      {"127.255.255.255", "", kLoopback},
      {"0.0.0.0", kThisNetwork, kThisNetwork},
      {"0.255.255.255", kThisNetwork, kThisNetwork},
      {"224.0.0.1", "multicast", "multicast"},
      {"239.255.255.255", "multicast", "multicast"},
      {"240.0.0.0", "reserved (240.0.0.0/4)", "reserved (240.0.0.0/4)"},
      {"255.255.255.254", "reserved (240.0.0.0/4)", "reserved (240.0.0.0/4)"},
      {"255.255.255.255", "the broadcast address", "the broadcast address"},
  };
  // Returns "" when CheckHeaderSource gives no error, else the error's text.
  auto verdict = [](const std::string& source, const char* balancer) {
    base::MaybeError e = CheckHeaderSource(asio::ip::make_address_v4(source), asio::ip::make_address(balancer));
    return e ? e->text : "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string refused = "source address " + c.source + " is ";
    EXPECT_EQ(verdict(c.source, "127.0.0.1"), c.fromLoopback.empty() ? "" : refused + c.fromLoopback);
    EXPECT_EQ(verdict(c.source, "127.3.2.1"), c.fromLoopback.empty() ? "" : refused + c.fromLoopback);
    EXPECT_EQ(verdict(c.source, "10.0.0.5"), c.fromElsewhere.empty() ? "" : refused + c.fromElsewhere);
    EXPECT_EQ(verdict(c.source, "::1"), c.fromElsewhere.empty() ? "" : refused + c.fromElsewhere);
  }
}

}  // namespace
}  // namespace velmora::netio
