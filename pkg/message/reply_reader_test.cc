/*
 * Tests ReplyReader against streams built with the replies' own MarshalReply. One stream is fed in
 * piece sizes that cut replies at different places and must always yield the same replies;
 * incomplete replies must leave every byte buffered; an unknown type must stay an error. Describe
 * turns each reply into text so a whole sequence compares in one EXPECT.
 */
#include "pkg/message/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::message {
namespace {

// A reply as text, so that sequences of replies compare in one EXPECT.
std::string Describe(const Reply& r) {
  if (auto* w = std::get_if<WelcomeReply>(&r)) return "WELCOME " + std::to_string(w->StationCount);
  if (auto* a = std::get_if<AnnounceReply>(&r)) return "ANNOUNCE " + a->SongName;
  return "INVALID_COMMAND " + std::get<InvalidCommandReply>(r).ReplyString;
}

// Feeds `bytes` in pieces of `piece` bytes, taking every reply as soon as it
// is complete.
std::vector<std::string> ReadAll(const std::vector<uint8_t>& bytes, size_t piece) {
  ReplyReader reader;
  std::vector<std::string> out;
  // The last piece may be shorter than `piece`. After each feed, every complete reply is taken;
  // the first error ends the read and is the last entry returned.
  for (size_t i = 0; i < bytes.size(); i += piece) {
    size_t n = std::min(piece, bytes.size() - i);
    reader.Feed(std::span(bytes).subspan(i, n));
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        out.push_back("error: " + next.error().text);
        return out;
      }
      if (!next.value()) break;
      out.push_back(Describe(*next.value()));
    }
  }
  // A stream of whole replies must leave nothing behind once read.
  EXPECT_EQ(reader.Buffered(), 0u);
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReplyReaderTest, ParsesAStreamWhateverHowItIsSplit) {
  const std::string longName(255, 'x');
  // The empty ANNOUNCE has length byte 0 and no text, and the 255-byte name uses the largest
  // length a single byte can give.
  const auto stream = Concat({
      WelcomeReply{3}.MarshalReply(),
      AnnounceReply{"songs/a.mp3"}.MarshalReply(),
      AnnounceReply{""}.MarshalReply(),
      WelcomeReply{65535}.MarshalReply(),
      AnnounceReply{longName}.MarshalReply(),
      InvalidCommandReply{"received duplicate hello"}.MarshalReply(),
  });
  const std::vector<std::string> want = {
      "WELCOME 3",     "ANNOUNCE songs/a.mp3", "ANNOUNCE ",
      "WELCOME 65535", "ANNOUNCE " + longName, "INVALID_COMMAND received duplicate hello",
  };
  // One byte at a time, pieces that cut every reply at a different place,
  // and the whole stream in one read.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, stream.size()}) {
    EXPECT_EQ(ReadAll(stream, piece), want) << "fed in pieces of " << piece;
  }
}

TEST(ReplyReaderTest, WaitsForTheRestOfAReply) {
  struct Case {
    std::vector<uint8_t> partial;
  };
  // Each input stops short: a WELCOME missing two bytes or one, an ANNOUNCE with no length byte,
  // an ANNOUNCE one text byte short of 3, and an INVALID_COMMAND with none of its 1 text byte.
  for (const auto& c : std::vector<Case>{{{0}}, {{0, 1}}, {{1}}, {{1, 3, 'a', 'b'}}, {{2, 1}}}) {
    ReplyReader reader;
    reader.Feed(c.partial);
    auto next = reader.Next();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next.value().has_value());
    // Nothing is consumed for an incomplete reply, so all fed bytes stay buffered.
    EXPECT_EQ(reader.Buffered(), c.partial.size());
  }
}

// The WELCOME before the bad type byte is still returned. The WELCOME after it is never reached,
// and each later Next repeats the same error.
TEST(ReplyReaderTest, UnknownTypeIsAStickyError) {
  ReplyReader reader;
  reader.Feed(WelcomeReply{2}.MarshalReply());
  reader.Feed(std::vector<uint8_t>{7, 0, 0});
  reader.Feed(WelcomeReply{2}.MarshalReply());
  auto first = reader.Next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().has_value());
  for (int i = 0; i < 2; ++i) {
    auto next = reader.Next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text, "unknown reply type 7");
  }
}

}  // namespace
}  // namespace velmora::message
