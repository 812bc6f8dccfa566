#include "pkg/message/reply.h"

#include <string_view>

#include "pkg/message/utf8.h"

namespace velmora::message {
namespace {

// At most kMaxReplyText bytes of `text`, not splitting a UTF-8 character.
std::string_view Cut(std::string_view text) {
  if (text.size() <= kMaxReplyText) return text;
  size_t n = kMaxReplyText;
  if (ValidUtf8(text)) {
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return text.substr(0, n);
}

std::vector<uint8_t> TextReply(uint8_t type, std::string_view text) {
  std::string_view sent = Cut(text);
  std::vector<uint8_t> out;
  out.reserve(2 + sent.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(sent.size()));
  out.insert(out.end(), sent.begin(), sent.end());
  return out;
}

}  // namespace

std::vector<uint8_t> WelcomeReply::MarshalReply() const {
  return {0, static_cast<uint8_t>(StationCount >> 8), static_cast<uint8_t>(StationCount & 0xFF)};
}

std::vector<uint8_t> AnnounceReply::MarshalReply() const { return TextReply(1, SongName); }

std::vector<uint8_t> InvalidCommandReply::MarshalReply() const { return TextReply(2, ReplyString); }

}  // namespace velmora::message
