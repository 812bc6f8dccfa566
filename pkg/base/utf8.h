// UTF-8 decoding shared by the reply encoder, the file-pattern matcher and
// the operator console. Overlong forms, surrogates and code points past
// U+10FFFF are invalid.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_BASE_UTF8_H_
#define VELMORA_PKG_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t code = kReplacementChar;
  size_t size = 1;     // bytes taken: an invalid sequence takes one byte
  bool valid = false;  // false: a lone byte that does not start a valid sequence
};

// Decodes the character at the start of `s`, which must not be empty.
Utf8Char DecodeUtf8(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// `s` with every byte that does not start a valid sequence replaced by
// U+FFFD, so that text of unknown origin (a file name) can be shown where
// only UTF-8 is allowed.
std::string ToValidUtf8(std::string_view s);

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_UTF8_H_
