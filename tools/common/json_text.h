// JSON text for the tools' figures: a string as a JSON string literal.
//
// Thread-safety: a pure function.
#ifndef VELMORA_TOOLS_COMMON_JSON_TEXT_H_
#define VELMORA_TOOLS_COMMON_JSON_TEXT_H_

#include <cstdio>
#include <string>

namespace velmora::tools {

// `s` in double quotes, with quotes, backslashes and control characters
// escaped.
inline std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_COMMON_JSON_TEXT_H_
