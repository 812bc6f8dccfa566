#include "pkg/message/reply.h"

#include <string_view>

namespace velmora::message {
namespace {

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values beyond
// U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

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
