/*
 * Tests how TrustedProxies::Parse turns a comma-separated list of IPv4 addresses and CIDR blocks
 * into a set, and how ParsePortNumber reads port text. Each table case parses one value, then
 * checks which addresses Contains accepts, the exact error text for a refused value, or what
 * ToString prints. Whitespace around entries is trimmed, and a value that is empty or all
 * whitespace parses to an empty set.
 */
#include "pkg/netio/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/netio/ipv4_text.h"

namespace velmora::netio {
namespace {

// Aborts the test if `text` is not a dotted IPv4 address, so every address in the tables below
// must be well formed.
asio::ip::address V4(const char* text) { return asio::ip::make_address_v4(text); }

// Each value, and which addresses it trusts and which it does not.
TEST(TrustedProxiesTest, ParsesListsOfAddressesAndBlocks) {
  struct Case {
    std::string text;
    std::vector<std::string> trusted;
    std::vector<std::string> untrusted;
  };
  const std::vector<Case> cases = {
      {"", {}, {"127.0.0.1", "0.0.0.0", "255.255.255.255"}},
      {" \t ", {}, {"127.0.0.1"}},
      {"10.0.0.5", {"10.0.0.5"}, {"10.0.0.4", "10.0.0.6", "11.0.0.5"}},
      {"10.0.0.5/32", {"10.0.0.5"}, {"10.0.0.4"}},
      {"192.0.2.0/24", {"192.0.2.0", "192.0.2.77", "192.0.2.255"}, {"192.0.3.0", "192.0.1.255"}},
      {"198.51.100.128/25", {"198.51.100.128", "198.51.100.255"}, {"198.51.100.127", "198.51.100.0"}},
      {"10.0.0.0/8,203.0.113.9", {"10.255.1.2", "203.0.113.9"}, {"11.0.0.0", "203.0.113.8"}},
      {" 10.0.0.1 ,\t10.0.0.2\t", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.3"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"0.0.0.0", {"0.0.0.0"}, {"0.0.0.1"}},
  };
  for (const Case& c : cases) {
    // Puts the input value in every failure message from this iteration, so a failed check names
    // its case.
    SCOPED_TRACE("\"" + c.text + "\"");
    base::Result<TrustedProxies> parsed = TrustedProxies::Parse(c.text);
    // ASSERT returns from the whole test, so the cases after the first refused value go unchecked.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    // Ties empty() to the case: the set is empty exactly when the case lists no trusted address,
    // as for "" and " \t ".
    EXPECT_EQ(parsed->empty(), c.trusted.empty());
    for (const std::string& a : c.trusted) EXPECT_TRUE(parsed->Contains(V4(a.c_str()))) << a;
    for (const std::string& a : c.untrusted) EXPECT_FALSE(parsed->Contains(V4(a.c_str()))) << a;
  }
}

TEST(TrustedProxiesTest, NeverTrustsIPv6) {
  base::Result<TrustedProxies> parsed = TrustedProxies::Parse("127.0.0.0/8,10.0.0.0/8");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->Contains(asio::ip::make_address("::1")));
  EXPECT_FALSE(parsed->Contains(asio::ip::make_address("::ffff:10.0.0.1")));
}

// Every malformed value names the first offending entry.
TEST(TrustedProxiesTest, RefusesMalformedValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string kNotAddress = " is not an IPv4 address or CIDR block";
  const std::string kBadPrefix = " has no prefix length from 0 to 32 after its \"/\"";
  const std::string kTooWide = " is wider than /8; list the balancers' own addresses";
  const std::vector<Case> cases = {
      {",", "entry 1 is empty"},
      {"10.0.0.1,", "entry 2 is empty"},
      {"10.0.0.1,,10.0.0.2", "entry 2 is empty"},
      {"10.0.0.1, ,10.0.0.2", "entry 2 is empty"},
      {"10.0.0.256", "\"10.0.0.256\"" + kNotAddress},
      {"10.0.0", "\"10.0.0\"" + kNotAddress},
      {"10.0.0.1.2", "\"10.0.0.1.2\"" + kNotAddress},
      {"10.0.0.01", "\"10.0.0.01\"" + kNotAddress},  // octal to some parsers
      {"10.0.0.-1", "\"10.0.0.-1\"" + kNotAddress},
      {"10.0.0.+1", "\"10.0.0.+1\"" + kNotAddress},
      {"10..0.1", "\"10..0.1\"" + kNotAddress},
      {"localhost", "\"localhost\"" + kNotAddress},
      {"::1", "\"::1\"" + kNotAddress},
      {"10.0.0.1 10.0.0.2", "\"10.0.0.1 10.0.0.2\"" + kNotAddress},
      {"10.0.0.1;10.0.0.2", "\"10.0.0.1;10.0.0.2\"" + kNotAddress},
      {"10.0.0.0/", "\"10.0.0.0/\"" + kBadPrefix},
      {"10.0.0.0/33", "\"10.0.0.0/33\"" + kBadPrefix},
      {"10.0.0.0/08", "\"10.0.0.0/08\"" + kBadPrefix},
      {"10.0.0.0/-8", "\"10.0.0.0/-8\"" + kBadPrefix},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\"" + kBadPrefix},
      {"/8", "\"/8\"" + kNotAddress},
      {"10.0.0.1/8", "\"10.0.0.1/8\" has host bits set (the block would be 10.0.0.0/8)"},
      {"192.0.2.1/24", "\"192.0.2.1/24\" has host bits set (the block would be 192.0.2.0/24)"},
      {"0.0.0.0/0", "\"0.0.0.0/0\"" + kTooWide},
      {"192.0.2.1/0", "\"192.0.2.1/0\"" + kTooWide},
      {"0.0.0.0/1", "\"0.0.0.0/1\"" + kTooWide},
      {"10.0.0.0/7", "\"10.0.0.0/7\"" + kTooWide},
      {"10.0.0.5, 128.0.0.0/1", "\"128.0.0.0/1\"" + kTooWide},
      {"10.0.0.1,10.0.0.x", "\"10.0.0.x\"" + kNotAddress},
      {std::string("10.0.0.1\n"), "\"10.0.0.1\\x0a\"" + kNotAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    base::Result<TrustedProxies> parsed = TrustedProxies::Parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

// What the server prints at start: the list as parsed, in its own order.
TEST(TrustedProxiesTest, PrintsTheParsedList) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"192.0.2.5", "192.0.2.5"},
      {" 10.1.0.0/24 ,192.0.2.5/32,\t10.0.0.0/8", "10.1.0.0/24, 192.0.2.5, 10.0.0.0/8"},
      {"192.0.2.5,192.0.2.5", "192.0.2.5, 192.0.2.5"},
  };
  for (const auto& [text, want] : cases) {
    base::Result<TrustedProxies> parsed = TrustedProxies::Parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Entries come out in input order, joined by ", ", with a /32 printed as the bare address and
    // duplicates kept.
    EXPECT_EQ(parsed->ToString(), want) << text;
  }
}

TEST(Ipv4TextTest, PortNumbers) {
  const std::vector<std::pair<std::string, std::optional<uint16_t>>> cases = {
      {"0", 0},
      {"1", 1},
      {"16800", 16800},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"080", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {"8 0", std::nullopt},
      {"123456", std::nullopt},
  };
  // Only plain decimal digits from 0 to 65535 are accepted: a leading zero, a sign or a space
  // refuses the text, and 65536 is past the 16-bit range.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePortNumber(text), want) << "\"" << text << "\"";
}

}  // namespace
}  // namespace velmora::netio
