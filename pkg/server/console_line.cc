#include "pkg/server/console_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/base/utf8.h"

namespace velmora::server {
namespace {

// One decoded character of a line and the bytes it came from.
struct Rune {
  char32_t code;
  std::string_view bytes;
};

// Decodes the character at the start of `s` (non-empty); a byte that does
// not start a valid sequence is U+FFFD on its own, so decoding always moves
// on by at least one byte.
Rune DecodeRune(std::string_view s) {
  base::Utf8Char c = base::DecodeUtf8(s);
  return {c.code, s.substr(0, c.size)};
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<Rune> Decode(std::string_view s) {
  std::vector<Rune> runes;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    s.remove_prefix(r.bytes.size());
    runes.push_back(r);
  }
  return runes;
}

}  // namespace

LineSplit SplitConsoleLine(std::string_view buffered, bool atEnd) {
  // Only the first kMaxConsoleLine + 1 bytes can hold the "\n" of a line
  // that fits; looking further would let one endless line fill memory.
  const size_t window = std::min(buffered.size(), kMaxConsoleLine + 1);
  const void* nl = std::memchr(buffered.data(), '\n', window);
  if (nl != nullptr) {
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buffered.data());
    std::string_view line = buffered.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return {LineSplit::Kind::kLine, line, end + 1};
  }
  if (buffered.size() > kMaxConsoleLine) return {LineSplit::Kind::kTooLong, {}, 0};
  if (!atEnd) return {LineSplit::Kind::kNeedMore, {}, 0};
  if (buffered.empty()) return {LineSplit::Kind::kEnd, {}, 0};
  return {LineSplit::Kind::kLine, buffered, buffered.size()};
}

ConsoleCommand ParseConsoleLine(std::string_view line) {
  const std::vector<Rune> runes = Decode(line);
  // Trim: [first, last) is the line without surrounding white space.
  size_t first = 0, last = runes.size();
  while (first < last && IsSpace(runes[first].code)) ++first;
  while (last > first && IsSpace(runes[last - 1].code)) --last;
  if (last - first == 1 && runes[first].code == 'q') return {ConsoleCommand::Kind::kQuit, {}};
  if (last == first || runes[first].code != 'p') return {};
  if (last - first == 1) return {ConsoleCommand::Kind::kPrint, {}};

  // "p", a gap of white space, a word; the rest of the line does not matter.
  size_t i = first + 1;
  if (!IsSpace(runes[i].code)) return {};
  while (IsSpace(runes[i].code)) ++i;  // stops inside: the line ends in a word
  ConsoleCommand cmd{ConsoleCommand::Kind::kWrite, {}};
  for (; i < last && !IsSpace(runes[i].code); ++i) {
    // A valid sequence is copied as it is; a stray byte becomes U+FFFD.
    cmd.fileName += runes[i].code == base::kReplacementChar ? "\xEF\xBF\xBD" : runes[i].bytes;
  }
  return cmd;
}

}  // namespace velmora::server
