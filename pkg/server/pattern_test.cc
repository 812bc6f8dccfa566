#include "pkg/server/pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

constexpr std::optional<bool> kMalformed = std::nullopt;

struct MatchCase {
  const char* pattern;
  const char* name;
  std::optional<bool> want;
};

TEST(MatchTest, Table) {
  const MatchCase cases[] = {
      // Literals, byte for byte.
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"abc", "abcd", false},
      // "*": any run, a leading dot included, never "/".
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.mp3", ".mp3", true},
      {"*.mp3", "x.mp3.mp3", true},
      {"*.mp3", "x.mp3.wav", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*", "a/b", false},
      {"a*", "a/", false},
      // "?": one UTF-8 character, never "/".
      {"?", "e", true},
      {"?", "\xc3\xa9", true},          // é
      {"?", "\xe6\x97\xa5", true},      // 日
      {"?", "\xf0\x9f\x8e\xb5", true},  // U+1F3B5
      {"??", "\xc3\xa9", false},
      {"?", "", false},
      {"?", "/", false},
      {"?", "\xff", true},           // a stray byte is one character
      {"?", "\xc3", true},           // so is a truncated sequence
      {"?\xa9", "\xc3\xa9", false},  // "?" took both bytes of é
      // Classes, ranges, negation, on UTF-8 characters.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]", "b", true},
      {"[a-c]", "\xc3\xa9", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "\xc3\xa9", true},
      {"[\xc3\xa9]", "\xc3\xa9", true},
      {"[\xc3\xa0-\xc3\xab]", "\xc3\xa9", true},  // à-ë holds é
      {"[^\xc3\xa9]", "\xc3\xa9", false},
      {"[^\xc3\xa9]", "e", true},
      {"[ab-dx]", "c", true},
      {"[ab-dx]", "x", true},
      {"[ab-dx]", "e", false},
      {"[z-a]", "m", false},  // an empty range is no error
      {"[^a]", "/", false},
      {"[a]", "\xff", false},  // a stray byte is in no class...
      {"[^a]", "\xff", true},  // ...so every negated one takes it
      {"[[]", "[", true},
      {"[^^]", "^", false},
      {"[^^]", "a", true},
      {"[a^]", "^", true},
      {"]", "]", true},
      {"a]", "a]", true},
      // Escapes, outside and inside classes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[x\\]", "[x]", true},
      {"\\a", "a", true},
      {"\\\\", "\\", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"[\\^]", "^", true},
      {"[\\a-\\c]", "b", true},
      {"[\\]-a]", "^", true},  // ] to a holds ^
      // Malformed, whatever the name: even when an earlier part already fails.
      {"[", "", kMalformed},
      {"[a", "a", kMalformed},
      {"[]", "", kMalformed},
      {"[]]", "]", kMalformed},
      {"[]a]", "a", kMalformed},
      {"[^]", "a", kMalformed},
      {"[^]a]", "b", kMalformed},
      {"[-]", "-", kMalformed},
      {"[-a]", "a", kMalformed},
      {"[a-]", "a", kMalformed},
      {"[a-b-c]", "a", kMalformed},
      {"[a--]", "a", kMalformed},
      {"[\\", "", kMalformed},
      {"[a\\]", "a", kMalformed},
      {"\\", "", kMalformed},
      {"a\\", "a", kMalformed},
      {"x\\", "y", kMalformed},
      {"[\xff]", "\xff", kMalformed},
      {"[\\\xff]", "\xff", kMalformed},
      {"[a-\xe9]", "a", kMalformed},
      {"[\xc0\x80]", "a", kMalformed},      // overlong
      {"[\xed\xa0\x80]", "a", kMalformed},  // surrogate
      {"x[", "y", kMalformed},
      {"*[", "anything", kMalformed},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.want) << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

TEST(MatchTest, HasWildcard) {
  for (const char* p : {"*", "a?", "[x", "a\\b"}) EXPECT_TRUE(HasWildcard(p)) << p;
  for (const char* p : {"", "a.mp3", "./songs/a-b.mp3", "x]^"}) EXPECT_FALSE(HasWildcard(p)) << p;
}

TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {".", "."},           {"./", "."},
      {"a", "a"},      {"./a", "a"},         {"./songs/a.mp3", "songs/a.mp3"},
      {"a//b", "a/b"}, {"a/b/", "a/b"},      {"a/./b", "a/b"},
      {"a/../b", "b"}, {"a/b/../../c", "c"}, {"a/..", "."},
      {"..", ".."},    {"../a", "../a"},     {"../../a/../b", "../../b"},
      {"/", "/"},      {"//a", "/a"},        {"/..", "/"},
      {"/../a", "/a"}, {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A small tree of files in a fresh directory, which is the working
// directory while a test runs (expansion is relative to it).
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-pattern-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    for (const char* f : {"a/x.mp3", "a/.hidden.mp3", "a-b/x.mp3", "b/y.mp3", "songs/a.mp3", "songs/b.mp3",
                          "songs/c.txt", ".dot.mp3", "top.mp3", "e.mp3", "\xc3\xa9.mp3", "\xe6\x97\xa5\xe6\x9c\xac.mp3",
                          "star*.mp3", "starX.mp3", "[x].mp3", "plain.txt"}) {
      Touch(f);
    }
    fs::create_symlink("missing-target", "dangling");
    fs::create_directory_symlink("songs", "linkdir");
  }

  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  static void Touch(const fs::path& p) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }

  fs::path root_, old_cwd_;
};

struct ExpandCase {
  Paths patterns;
  Paths want;
};

TEST_F(ExpandTest, Table) {
  const std::string e = "\xc3\xa9.mp3", nihon = "\xe6\x97\xa5\xe6\x9c\xac.mp3";
  const ExpandCase cases[] = {
      // Byte order within one directory; "*" takes a leading dot.
      {{"*.mp3"}, {".dot.mp3", "[x].mp3", "e.mp3", "star*.mp3", "starX.mp3", "top.mp3", e, nihon}},
      // "?" and classes take one UTF-8 character.
      {{"?.mp3"}, {"e.mp3", e}},
      {{"??.mp3"}, {nihon}},
      {{"[\xc3\xa9].mp3"}, {e}},
      {{"[^e].mp3"}, {e}},
      {{"[a-f].mp3"}, {"e.mp3"}},
      {{"[^a-f].mp3"}, {e}},
      // Escapes make wildcards literal.
      {{"star\\*.mp3"}, {"star*.mp3"}},
      {{"star*.mp3"}, {"star*.mp3", "starX.mp3"}},
      {{"\\[x\\].mp3"}, {"[x].mp3"}},
      {{"[[]x].mp3"}, {"[x].mp3"}},
      // Directory by directory: a/ before a-b/, though "a-b/x" < "a/x".
      {{"*/x.mp3"}, {"a/x.mp3", "a-b/x.mp3"}},
      {{"*/*.mp3"},
       {"a/.hidden.mp3", "a/x.mp3", "a-b/x.mp3", "b/y.mp3", "linkdir/a.mp3", "linkdir/b.mp3", "songs/a.mp3",
        "songs/b.mp3"}},
      {{"link*/a.mp3"}, {"linkdir/a.mp3"}},  // a wildcard only in the directory part
      {{"[s]ongs"}, {"songs"}},
      // Matches are cleaned.
      {{"./songs/*.mp3"}, {"songs/a.mp3", "songs/b.mp3"}},
      {{"songs//*.mp3"}, {"songs/a.mp3", "songs/b.mp3"}},
      {{"songs/../t*"}, {"top.mp3"}},
      // ".." is never listed, so a wildcard directory part ending in it is empty.
      {{"./*/../top.mp?"}, {}},
      // No wildcard: the path as typed, if anything is there.
      {{"top.mp3"}, {"top.mp3"}},
      {{"./top.mp3"}, {"./top.mp3"}},
      {{"songs//a.mp3"}, {"songs//a.mp3"}},
      {{"songs"}, {"songs"}},
      {{"dangling"}, {"dangling"}},
      {{"missing.mp3"}, {}},
      {{""}, {}},
      // Patterns in order; a path matched twice is listed twice.
      {{"songs/*.mp3", "top.mp3"}, {"songs/a.mp3", "songs/b.mp3", "top.mp3"}},
      {{"top.mp3", "t*.mp3"}, {"top.mp3", "top.mp3"}},
      {{"missing", "top.mp3"}, {"top.mp3"}},
      // Wildcards list every kind of entry; dangling links too.
      {{"dang*"}, {"dangling"}},
      {{"lin?dir"}, {"linkdir"}},
      // Nothing: unreadable directories, a trailing "/", no match.
      {{"plain.txt/*"}, {}},
      {{"missing/*"}, {}},
      {{"*/"}, {}},
      {{"songs/*/"}, {}},
      {{"*.wav"}, {}},
      // Malformed patterns are skipped silently, wherever the fault is.
      {{"[.mp3"}, {}},
      {{"[]x].mp3"}, {}},
      {{"top\\"}, {}},
      {{"songs\\/*.mp3"}, {}},
      {{"[/*.mp3"}, {}},
      {{"song[s/a.mp3"}, {}},
      {{"*.mp3[^]"}, {}},
      {{"[a-]/x.mp3", "top.mp3"}, {"top.mp3"}},
  };
  for (const ExpandCase& c : cases) {
    EXPECT_EQ(ExpandPatterns(c.patterns), c.want) << ::testing::PrintToString(c.patterns);
  }
}

TEST_F(ExpandTest, AbsolutePatterns) {
  const std::string root = root_.string();
  EXPECT_EQ(ExpandPattern(root + "/songs/*.mp3"), (Paths{root + "/songs/a.mp3", root + "/songs/b.mp3"}));
  EXPECT_EQ(ExpandPattern(root + "/*/y.mp3"), Paths{root + "/b/y.mp3"});
  // A pattern whose only "/" is its first character lists the root.
  Paths top = ExpandPattern("/pro?");
  EXPECT_NE(std::find(top.begin(), top.end(), "/proc"), top.end()) << ::testing::PrintToString(top);
}

TEST_F(ExpandTest, UnreadableDirectoryContributesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory; plain.txt/* covers the unreadable case";
  fs::create_directories("locked/inner");
  Touch("locked/inner/z.mp3");
  ASSERT_EQ(::chmod("locked", 0), 0);
  EXPECT_EQ(ExpandPatterns({"locked/*", "locked/*/z.mp3", "l*/inner/z.mp3"}), Paths{});
  ::chmod("locked", 0700);
}

}  // namespace
}  // namespace velmora::server
