#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::base {
namespace {

// The boundaries of each sequence length, and the forms that look like a
// character but must not decode as one.
TEST(DecodeUtf8Test, Table) {
  struct Case {
    std::string bytes;
    Utf8Char want;
  };
  const Utf8Char invalid{};
  const Case cases[] = {
      {"A", {U'A', 1, true}},
      {std::string(1, '\0'), {0, 1, true}},
      {"\x7F", {0x7F, 1, true}},
      {"\xC2\x80", {0x80, 2, true}},
      {"\xDF\xBF", {0x7FF, 2, true}},
      {"\xE0\xA0\x80", {0x800, 3, true}},
      {"\xED\x9F\xBF", {0xD7FF, 3, true}},
      {"\xEE\x80\x80", {0xE000, 3, true}},
      {"\xEF\xBF\xBD", {0xFFFD, 3, true}},
      {"\xF0\x90\x80\x80", {0x10000, 4, true}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}},
      {"\xC3\xA9tail", {0xE9, 2, true}},  // only the first character counts
      {"\x80", invalid},                  // a continuation byte alone
      {"\xC0\x80", invalid},              // overlong NUL
      {"\xC1\xBF", invalid},              // overlong
      {"\xE0\x9F\xBF", invalid},          // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", invalid},      // overlong four-byte form
      {"\xED\xA0\x80", invalid},          // surrogate U+D800
      {"\xF4\x90\x80\x80", invalid},      // U+110000
      {"\xF5\x80\x80\x80", invalid},      // no lead byte past F4
      {"\xFF", invalid},
      {"\xE2\x82", invalid},      // cut short
      {"\xE2\x28\xA1", invalid},  // second byte not a continuation
      {"\xF0\x9F\x98", invalid},  // cut short
  };
  for (const Case& c : cases) {
    const Utf8Char got = DecodeUtf8(c.bytes);
    EXPECT_EQ(got.code, c.want.code) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.size, c.want.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.want.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(ValidUtf8Test, WholeStrings) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("plain ascii"));
  EXPECT_TRUE(ValidUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(ValidUtf8("caf\xC3"));                           // cut at the end
  EXPECT_FALSE(ValidUtf8(std::string("a\xED\xBF\xBF") + "b"));  // a surrogate in the middle
  EXPECT_FALSE(ValidUtf8("\xC3\xA9\x80"));                      // a stray continuation byte
}

TEST(ToValidUtf8Test, EachInvalidByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(ToValidUtf8(""), "");
  EXPECT_EQ(ToValidUtf8("caf\xC3\xA9.mp3"), "caf\xC3\xA9.mp3");
  EXPECT_EQ(ToValidUtf8("a\x80z"), "a" + r + "z");
  EXPECT_EQ(ToValidUtf8("caf\xC3"), "caf" + r);                          // cut at the end
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), r + r + r);                     // a surrogate, byte by byte
  EXPECT_EQ(ToValidUtf8(std::string("\0x", 2)), std::string("\0x", 2));  // NUL is valid UTF-8
  EXPECT_TRUE(ValidUtf8(ToValidUtf8("\xFF\xFE\xC0\xAF\xF4\x90\x80\x80")));
}

}  // namespace
}  // namespace velmora::base
