// The operator console's text rules, kept apart from its I/O so that tests and
// fuzzers can drive them with plain strings.
//
//   SplitConsoleLine  cuts the next line off the bytes read so far, enforcing
//                     the line length limit.
//   ParseConsoleLine  turns one line into a console command: "p", "p WORD",
//                     "q" or nothing.
//
// Lines are read as UTF-8. White space is the Unicode set: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. A byte that is not part of a valid UTF-8 sequence counts
// as U+FFFD, which is not white space.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_SERVER_CONSOLE_LINE_H_
#define VELMORA_PKG_SERVER_CONSOLE_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::server {

// The most bytes a line may hold before its "\n": a line with its "\n" must
// fit in 65,536 bytes, and a last line without one may hold 65,535.
inline constexpr size_t kMaxConsoleLine = 65535;

struct LineSplit {
  enum class Kind {
    kLine,      // `line` is the next line; drop `consumed` bytes
    kNeedMore,  // no whole line yet: read more input
    kTooLong,   // the next line does not fit: the console ends
    kEnd,       // input ended with no more lines
  };
  Kind kind = Kind::kNeedMore;
  std::string_view line;  // without its "\n" and a "\r" just before it
  size_t consumed = 0;
};

// The next line of `buffered` (bytes read and not yet consumed). `atEnd` says
// that input has ended, so a last line without "\n" still counts. `line`
// points into `buffered`.
LineSplit SplitConsoleLine(std::string_view buffered, bool atEnd);

struct ConsoleCommand {
  enum class Kind {
    kIgnore,  // anything that is not a command
    kPrint,   // "p": the listing on standard output
    kWrite,   // "p WORD": the listing into the file `fileName`
    kQuit,    // "q": stop the server
  };
  Kind kind = Kind::kIgnore;
  std::string fileName;  // for kWrite: WORD, invalid UTF-8 bytes as U+FFFD
  bool operator==(const ConsoleCommand&) const = default;
};

// The command on one line. The line is trimmed of white space first; "p"
// then needs at least one white-space character before its word, and
// anything after the word is ignored.
ConsoleCommand ParseConsoleLine(std::string_view line);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CONSOLE_LINE_H_
