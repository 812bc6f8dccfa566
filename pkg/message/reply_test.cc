/*
 * Tests reply marshalling: WELCOME carries its station count high byte first, and text replies are
 * a type byte, a length byte and the text. Texts over 255 bytes are cut to 255, and further back
 * when the cut would split a well-formed UTF-8 character. Every cut case runs through
 * AnnounceReply, InvalidCommandReply and the in-place MarshalAnnounce, which must all give the
 * same bytes.
 */
#include "pkg/message/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::message {
namespace {

// The expected encoding built by hand; the length cast fits because every expected text is at most
// 255 bytes.
std::vector<uint8_t> Bytes(uint8_t type, const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(2 + text.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(WelcomeReplyTest, EncodesStationCountBigEndian) {
  EXPECT_EQ(WelcomeReply{3}.MarshalReply(), (std::vector<uint8_t>{0x00, 0x00, 0x03}));
  EXPECT_EQ(WelcomeReply{0}.MarshalReply(), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
  // 0x1234 goes out as 0x12 and then 0x34.
  EXPECT_EQ(WelcomeReply{0x1234}.MarshalReply(), (std::vector<uint8_t>{0x00, 0x12, 0x34}));
  EXPECT_EQ(WelcomeReply{65535}.MarshalReply(), (std::vector<uint8_t>{0x00, 0xFF, 0xFF}));
}

TEST(TextReplyTest, EncodesTypeLengthAndText) {
  EXPECT_EQ(AnnounceReply{"ab"}.MarshalReply(), (std::vector<uint8_t>{0x01, 0x02, 0x61, 0x62}));
  EXPECT_EQ(AnnounceReply{""}.MarshalReply(), (std::vector<uint8_t>{0x01, 0x00}));
  std::vector<uint8_t> dup = InvalidCommandReply{"received duplicate hello"}.MarshalReply();
  // "received duplicate hello" is 24 bytes, so the length byte is 0x18.
  ASSERT_EQ(dup.size(), 2u + 24u);
  EXPECT_EQ(dup[0], 0x02);
  EXPECT_EQ(dup[1], 0x18);
  EXPECT_EQ(std::string(dup.begin() + 2, dup.end()), "received duplicate hello");
  // The reason text is 68 bytes long, which is 0x44.
  EXPECT_EQ(
      InvalidCommandReply{"server received a SET_STATION command with an invalid station number"}.MarshalReply()[1],
      0x44);
}

// Long texts are cut so that the length byte always matches what follows.
TEST(TextReplyTest, CutsLongTextsAtACharacterBoundary) {
  // Byte counts of each UTF-8 sequence; the cases place them so the 255-byte cut falls inside or
  // just after them.
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x8E\xB5";  // 4 bytes
  struct Case {
    std::string name;
    std::string text;
    std::string sent;
  };
  // Traced for 254 'a' plus C3 A9: the text is 256 bytes, the cut falls on A9, the character
  // starts at 254 and needs 2 bytes, 254+2 > 255, so 254 bytes are sent. For 70 four-byte
  // characters (280 bytes), the cut falls inside the 64th character at 252..255, so 63 characters
  // (252 bytes) are sent.
  const std::vector<Case> cases = {
      {"exactly 255", std::string(255, 'a'), std::string(255, 'a')},
      {"256 ascii", std::string(256, 'a'), std::string(255, 'a')},
      {"1000 ascii", std::string(1000, 'x'), std::string(255, 'x')},
      {"2-byte char across the cut", std::string(254, 'a') + e_acute, std::string(254, 'a')},
      {"2-byte char ending at the cut", std::string(253, 'a') + e_acute + "b", std::string(253, 'a') + e_acute},
      {"3-byte char across the cut", std::string(253, 'a') + euro + "b", std::string(253, 'a')},
      {"4-byte char across the cut", std::string(252, 'a') + emoji, std::string(252, 'a')},
      {"4-byte chars only",
       [&] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += emoji;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += emoji;
         return s;
       }()},
      // A well-formed character is never split, whatever else the text
      // holds; bytes that are no character are cut anywhere.
      {"invalid byte after", std::string(254, 'a') + "\xC3\xA9\xFF", std::string(254, 'a')},
      {"invalid byte before", std::string("\xFF").append(252, 'a') + euro, std::string("\xFF").append(252, 'a')},
      {"stray continuations across the cut", std::string(254, 'a') + "\x80\x80", std::string(254, 'a') + "\x80"},
      {"truncated character across the cut", std::string(254, 'a') + "\xE2\x82" + "b", std::string(254, 'a') + "\xE2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector form of both text replies and the buffer form must agree byte for byte.
    EXPECT_EQ(AnnounceReply{c.text}.MarshalReply(), Bytes(1, c.sent));
    EXPECT_EQ(InvalidCommandReply{c.text}.MarshalReply(), Bytes(2, c.sent));
    ReplyBuffer buf;
    std::span<const uint8_t> inPlace = MarshalAnnounce(c.text, buf);
    EXPECT_EQ(std::vector<uint8_t>(inPlace.begin(), inPlace.end()), Bytes(1, c.sent));
  }
}

}  // namespace
}  // namespace velmora::message
