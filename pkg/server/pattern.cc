#include "pkg/server/pattern.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "pkg/base/utf8.h"

namespace velmora::server {
namespace {

struct Range {
  char32_t lo, hi;
};

// One step of a compiled pattern element.
struct Token {
  enum Kind { kByte, kStar, kAnyChar, kClass };
  explicit Token(Kind k, char b = 0) : kind(k), byte(b) {}

  Kind kind;
  char byte;                  // kByte
  bool negated = false;       // kClass
  std::vector<Range> ranges;  // kClass
};

using Tokens = std::vector<Token>;

// Reads one class item character at `*i`, escaped or not; nullopt when there
// is none or it is not valid UTF-8.
std::optional<char32_t> ClassChar(std::string_view p, size_t* i) {
  if (*i < p.size() && p[*i] == '\\') {
    ++*i;
  } else if (*i < p.size() && (p[*i] == '-' || p[*i] == ']')) {
    return std::nullopt;  // must be escaped
  }
  if (*i >= p.size()) return std::nullopt;
  base::Utf8Char c = base::DecodeUtf8(p.substr(*i));
  if (!c.valid) return std::nullopt;
  *i += c.size;
  return c.code;
}

// Parses the class whose "[" is at `*i`, leaving `*i` past its "]".
std::optional<Token> ParseClass(std::string_view p, size_t* i) {
  Token t(Token::kClass);
  ++*i;
  if (*i < p.size() && p[*i] == '^') {
    t.negated = true;
    ++*i;
  }
  for (;;) {
    if (*i >= p.size()) return std::nullopt;  // unclosed
    if (p[*i] == ']' && !t.ranges.empty()) {
      ++*i;
      return t;
    }
    std::optional<char32_t> lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    std::optional<char32_t> hi = lo;
    if (*i < p.size() && p[*i] == '-') {
      ++*i;
      hi = ClassChar(p, i);
      if (!hi) return std::nullopt;
    }
    t.ranges.push_back({*lo, *hi});
  }
}

// Compiles one pattern element; nullopt when it is malformed.
std::optional<Tokens> Compile(std::string_view p) {
  Tokens tokens;
  size_t i = 0;
  while (i < p.size()) {
    switch (p[i]) {
      case '*':
        tokens.emplace_back(Token::kStar);
        ++i;
        break;
      case '?':
        tokens.emplace_back(Token::kAnyChar);
        ++i;
        break;
      case '[': {
        std::optional<Token> t = ParseClass(p, &i);
        if (!t) return std::nullopt;
        tokens.push_back(std::move(*t));
        break;
      }
      case '\\':
        if (i + 1 >= p.size()) return std::nullopt;  // escapes nothing
        tokens.emplace_back(Token::kByte, p[i + 1]);
        i += 2;
        break;
      default:
        tokens.emplace_back(Token::kByte, p[i]);
        ++i;
    }
  }
  return tokens;
}

bool InClass(const Token& t, const base::Utf8Char& c) {
  bool in = c.valid && std::any_of(t.ranges.begin(), t.ranges.end(),
                                   [&](const Range& r) { return r.lo <= c.code && c.code <= r.hi; });
  return in != t.negated;
}

// Runs the tokens over `name`, tracking every position a prefix of the
// tokens can reach. Linear in the product of the two lengths, with no
// backtracking to blow up on many stars.
bool Run(const Tokens& tokens, std::string_view name) {
  const size_t n = name.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (t.kind == Token::kStar) {
      // From each reached position, on to the next "/" (not past it).
      bool on = false;
      for (size_t q = 0; q <= n; ++q) {
        on = on || reach[q];
        if (on) next[q] = 1, any = true;
        if (q < n && name[q] == '/') on = false;
      }
    } else {
      for (size_t q = 0; q < n; ++q) {
        if (!reach[q]) continue;
        if (t.kind == Token::kByte) {
          if (name[q] == t.byte) next[q + 1] = 1, any = true;
          continue;
        }
        if (name[q] == '/') continue;
        base::Utf8Char c = base::DecodeUtf8(name.substr(q));
        if (t.kind == Token::kAnyChar || InClass(t, c)) next[q + c.size] = 1, any = true;
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

// Whether every "/"-separated element of `pattern` is well formed. An
// element ends at "/", so a "\" just before one escapes nothing.
bool WellFormed(std::string_view pattern) {
  size_t start = 0;
  for (;;) {
    size_t slash = pattern.find('/', start);
    if (!Compile(pattern.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether anything exists at `path`, without following a final link.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `path` is a directory, following links.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names listed in directory `dir`, without "." and "..", in byte order;
// empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

}  // namespace

std::optional<bool> Match(std::string_view pattern, std::string_view name) {
  std::optional<Tokens> tokens = Compile(pattern);
  if (!tokens) return std::nullopt;
  return Run(*tokens, name);
}

bool HasWildcard(std::string_view pattern) { return pattern.find_first_of("*?[\\") != std::string_view::npos; }

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elems;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view e = path.substr(start, slash - start);
    start = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e != "..") {
      elems.push_back(e);
    } else if (!elems.empty() && elems.back() != "..") {
      elems.pop_back();
    } else if (!rooted) {
      elems.push_back(e);  // climbs out of a relative path; ".." at the root is the root
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> ExpandPattern(std::string_view pattern) {
  if (!HasWildcard(pattern)) {
    std::string path(pattern);
    if (Exists(path)) return {path};
    return {};
  }
  if (!WellFormed(pattern)) return {};

  const size_t slash = pattern.rfind('/');
  std::string_view dir_part = slash == std::string_view::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);

  std::vector<std::string> dirs;
  if (HasWildcard(dir_part)) {
    for (std::string& d : ExpandPattern(dir_part)) {
      if (IsDirectory(d)) dirs.push_back(std::move(d));
    }
  } else {
    dirs.emplace_back(dir_part);
  }

  const Tokens tokens = *Compile(last);  // WellFormed vouched for it
  std::vector<std::string> paths;
  for (const std::string& dir : dirs) {
    for (const std::string& name : ListDirectory(dir)) {
      if (Run(tokens, name)) paths.push_back(CleanPath(dir + "/" + name));
    }
  }
  return paths;
}

std::vector<std::string> ExpandPatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) {
    std::vector<std::string> more = ExpandPattern(pattern);
    paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return paths;
}

}  // namespace velmora::server
