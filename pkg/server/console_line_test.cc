/*
 * Checks the console's text rules on plain strings, with no I/O. Two tables drive ParseConsoleLine
 * and SplitConsoleLine; each row carries a name that is printed beside any mismatch, and every row
 * is checked even after one fails. The parse rows cover trimming, the Unicode white-space set, the
 * gap after "p" and how invalid UTF-8 bytes become U+FFFD. The split rows cover CR handling and
 * the bytes on either side of kMaxConsoleLine, and a last test feeds lines through the splitter in
 * turn, as the console does.
 */
#include "pkg/server/console_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::server {
namespace {

using Kind = ConsoleCommand::Kind;

struct ParseCase {
  const char* name;
  std::string line;
  ConsoleCommand want;
};

ConsoleCommand Write(std::string fileName) { return {Kind::kWrite, std::move(fileName)}; }

TEST(ParseConsoleLineTest, Table) {
  // ignore is the default command: kIgnore with an empty fileName. The defaulted operator==
  // compares the name too, so a line that is ignored must not leave a name behind.
  const ConsoleCommand ignore{}, print{Kind::kPrint, {}}, quit{Kind::kQuit, {}};
  const std::vector<ParseCase> cases = {
      {"p", "p", print},
      {"q", "q", quit},
      {"p between spaces", " p ", print},
      {"q between tabs and CR", "\tq\r", quit},
      {"p among Unicode spaces", "\u3000\u00a0p\u2028\u0085", print},
      {"empty line", "", ignore},
      {"only white space", " \t\u00a0 ", ignore},
      {"pq is no command", "pq", ignore},
      {"upper-case P", "P", ignore},
      {"upper-case Q", "Q", ignore},
      {"q with an argument", "q now", ignore},
      {"word glued to p", "plog.txt", ignore},
      {"p and a word", "p log.txt", Write("log.txt")},
      {"tab gap, rest ignored", "p\tlog.txt extra", Write("log.txt")},
      {"wide gap", "p \t \u00a0 out", Write("out")},
      {"no-break space gap", "p\u00a0log.txt", Write("log.txt")},
      {"ideographic space gap", "p\u3000log.txt", Write("log.txt")},
      {"en quad gap", "p\u2000x", Write("x")},
      {"hair space gap", "p\u200ax", Write("x")},
      {"line separator ends the word", "p a\u2028b", Write("a")},
      {"narrow no-break space ends the word", "p a\u202fb", Write("a")},
      {"zero-width space is not white space", "p a\u200bb", Write("a\u200bb")},
      {"Mongolian vowel separator is not white space", "p\u180ex", ignore},
      {"surrounding white space", "  p   dir/file.txt  ", Write("dir/file.txt")},
      {"non-ASCII word kept", "p caf\u00e9.txt", Write("caf\u00e9.txt")},
      {"path with slashes", "p /tmp/a b", Write("/tmp/a")},
      {"stray continuation byte", "p a\x80z", Write("a\xEF\xBF\xBDz")},
      {"each invalid byte on its own", "p \xC3\x28", Write("\xEF\xBF\xBD(")},
      {"truncated sequence at end", "p x\xE2\x82", Write("x\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"overlong slash", "p \xC0\xAF", Write("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"surrogate half", "p \xED\xA0\x80", Write("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"beyond U+10FFFF", "p \xF4\x90\x80\x80", Write("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"four-byte character kept", "p \xF0\x9F\x8E\xB5", Write("\xF0\x9F\x8E\xB5")},
      {"invalid byte is not white space", "\xA0p", ignore},
      {"NUL kept in the word", std::string("p a\0b", 5), Write(std::string("a\0b", 3))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseConsoleLine(c.line), c.want) << c.name;
  }
}

struct SplitCase {
  const char* name;
  std::string buffered;
  bool atEnd;
  LineSplit::Kind kind;
  std::string line;
  // These are the bytes the console drops after a line, its "\n" and any "\r" included; it is 0
  // for every kind but kLine.
  size_t consumed;
};

TEST(SplitConsoleLineTest, Table) {
  using K = LineSplit::Kind;
  // max is the longest line that fits, 65,535 bytes, and over is one byte more. max + "\n" is
  // consumed as 65,536 bytes. max + "\r\n" is too long: the 65,536-byte window ends at the "\r"
  // and never sees the "\n".
  const std::string max(kMaxConsoleLine, 'x');
  const std::string over(kMaxConsoleLine + 1, 'x');
  const std::vector<SplitCase> cases = {
      {"line", "p\nq\n", false, K::kLine, "p", 2},
      {"CR before LF dropped", "p\r\nq", false, K::kLine, "p", 3},
      {"only one CR dropped", "p\r\r\n", false, K::kLine, "p\r", 4},
      {"lone CR kept", "p\rq\n", false, K::kLine, "p\rq", 4},
      {"empty line", "\nq\n", false, K::kLine, "", 1},
      {"partial line waits", "p", false, K::kNeedMore, "", 0},
      {"nothing yet", "", false, K::kNeedMore, "", 0},
      {"last line without LF", "q", true, K::kLine, "q", 1},
      {"end of input", "", true, K::kEnd, "", 0},
      {"longest line with LF", max + "\nq", false, K::kLine, max, kMaxConsoleLine + 1},
      {"longest CRLF line", max.substr(1) + "\r\n", false, K::kLine, max.substr(1), kMaxConsoleLine + 1},
      {"longest last line", max, true, K::kLine, max, kMaxConsoleLine},
      {"longest line still incomplete", max, false, K::kNeedMore, "", 0},
      {"line with LF one byte too long", over + "\n", false, K::kTooLong, "", 0},
      {"CRLF line one byte too long", max + "\r\n", false, K::kTooLong, "", 0},
      {"last line one byte too long", over, true, K::kTooLong, "", 0},
      {"too long before more input", over, false, K::kTooLong, "", 0},
  };
  for (const auto& c : cases) {
    // got.line points into c.buffered, which lives for this whole iteration, so the comparisons
    // below read valid bytes.
    LineSplit got = SplitConsoleLine(c.buffered, c.atEnd);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.line, c.line) << c.name;
    EXPECT_EQ(got.consumed, c.consumed) << c.name;
  }
}

// Lines are taken one at a time, so the lines before an over-long one are
// still acted on, and the over-long one stops everything after it.
TEST(SplitConsoleLineTest, OverLongLineEndsTheConsoleAfterEarlierLines) {
  // This splits into "p a" (5 bytes with CRLF), "" (1) and " q" (3). The 65,536 'p' bytes leave no
  // "\n" in the window, so the result is kTooLong even though atEnd is true, and the final "q" is
  // never reached.
  const std::string input = "p a\r\n\n q\n" + std::string(kMaxConsoleLine + 1, 'p') + "\nq\n";
  std::string_view rest = input;
  std::vector<std::string> lines;
  // The loop condition assigns this, so after the loop it holds the first result that was not a
  // line.
  LineSplit split;
  while ((split = SplitConsoleLine(rest, true)).kind == LineSplit::Kind::kLine) {
    lines.emplace_back(split.line);
    rest.remove_prefix(split.consumed);
  }
  EXPECT_EQ(split.kind, LineSplit::Kind::kTooLong);
  // Lines come back untrimmed: " q" keeps its space, since trimming belongs to ParseConsoleLine.
  EXPECT_EQ(lines, (std::vector<std::string>{"p a", "", " q"}));
}

}  // namespace
}  // namespace velmora::server
