/*
 * Decodes the first character by its lead byte, narrowing the second byte's range after E0, ED, F0
 * and F4; ValidUtf8 and ToValidUtf8 walk a string with it.
 */
#include "pkg/base/utf8.h"

#include <cstdint>

namespace velmora::base {

Utf8Char DecodeUtf8(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size = 0;
  // The range the second byte must fall in, which rules out overlong forms,
  // surrogates and values beyond U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // A sequence that the end of s cuts short is invalid and takes one byte.
  if (s.size() < size) return {};
  for (size_t i = 1; i < size; ++i) {
    const uint8_t b = byte(i);
    // For example, E0 9F fails here, since lo is A0 after an E0 lead.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, size, true};
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    Utf8Char c = DecodeUtf8(s);
    if (!c.valid) return false;
    s.remove_prefix(c.size);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Char c = DecodeUtf8(s);
    if (c.valid) {
      out.append(s.substr(0, c.size));
    } else {
      // Each bad byte gets its own U+FFFD and decoding resumes at the next byte, so E0 41 yields
      // U+FFFD then "A".
      out.append("\xEF\xBF\xBD");
    }
    s.remove_prefix(c.size);
  }
  return out;
}

}  // namespace velmora::base
