#include "pkg/message/reply.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/utf8.h"

namespace velmora::message {
namespace {

// At most kMaxReplyText bytes of `text`, never splitting a well-formed
// UTF-8 character, whatever the rest of the text holds; bytes that are no
// character are cut anywhere.
std::string_view Cut(std::string_view text) {
  if (text.size() <= kMaxReplyText) return text;
  // The start of whatever holds the first byte past the cut: at most three
  // continuation bytes back.
  size_t start = kMaxReplyText;
  while (start > 0 && kMaxReplyText - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (start < kMaxReplyText) {
    const base::Utf8Char c = base::DecodeUtf8(text.substr(start));
    if (c.valid && start + c.size > kMaxReplyText) return text.substr(0, start);
  }
  return text.substr(0, kMaxReplyText);
}

std::span<const uint8_t> MarshalText(uint8_t type, std::string_view text, ReplyBuffer& out) {
  std::string_view sent = Cut(text);
  out[0] = type;
  out[1] = static_cast<uint8_t>(sent.size());
  std::copy(sent.begin(), sent.end(), out.begin() + 2);
  return std::span<const uint8_t>(out.data(), 2 + sent.size());
}

std::vector<uint8_t> TextReply(uint8_t type, std::string_view text) {
  ReplyBuffer buf;
  std::span<const uint8_t> bytes = MarshalText(type, text, buf);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::vector<uint8_t> WelcomeReply::MarshalReply() const {
  return {0, static_cast<uint8_t>(StationCount >> 8), static_cast<uint8_t>(StationCount & 0xFF)};
}

std::vector<uint8_t> AnnounceReply::MarshalReply() const { return TextReply(1, SongName); }

std::span<const uint8_t> MarshalAnnounce(std::string_view songName, ReplyBuffer& out) {
  return MarshalText(1, songName, out);
}

std::vector<uint8_t> InvalidCommandReply::MarshalReply() const { return TextReply(2, ReplyString); }

}  // namespace velmora::message
