// Fuzzes the file-pattern matcher with (pattern, name) pairs, and expansion
// over a small fixed directory tree.
//
// Input: the pattern, a NUL byte, the name (no NUL: the whole input is the
// pattern and the name is empty). Besides not crashing, it checks rules that
// hold for every pattern:
//  - a pattern without wildcards matches exactly its own text;
//  - the name with every byte escaped matches the name itself;
//  - "*" matches every name without "/"; a match stays a match with "*"
//    added at either end and any "/"-free bytes added there to the name;
//  - expanding a "/"-free pattern in the tree lists exactly the entries that
//    Match accepts, in byte order, and a malformed one lists nothing;
//  - whatever a pattern expands to exists.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/server/pattern.h"

namespace fs = std::filesystem;
using velmora::server::ExpandPattern;
using velmora::server::HasWildcard;
using velmora::server::Match;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The tree the expansions run in, which is the working directory.
const char* const kTreeFiles[] = {"a/x.mp3",     "a/.h.mp3",     "a-b/x.mp3",        "b/y.mp3",   "b/c/z.mp3", ".dot",
                                  "top.mp3",     "\xc3\xa9.mp3", "\xe6\x97\xa5.mp3", "star*.mp3", "[x]",       "q?",
                                  "back\\slash", "\xff"};

// The tree's top-level names in byte order; the tree never changes.
const std::vector<std::string>& TopNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(".")) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }();
  return names;
}

std::string EscapeAll(std::string_view s) {
  std::string out;
  for (char c : s) out += {'\\', c};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "velmora-pattern-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) abort();
  static const fs::path root = tmpl;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  // Corpus and artifact paths given relative to the starting directory stop
  // working from here on: pass them absolute.
  fs::current_path(root);
  for (const char* f : kTreeFiles) {
    fs::path p(f);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }
  fs::create_symlink("missing-target", "dangling");
  fs::create_directory_symlink("b", "linkdir");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (name.find('\0') != std::string_view::npos) return -1;
  const bool name_has_slash = name.find('/') != std::string_view::npos;

  const std::optional<bool> m = Match(pattern, name);
  if (!HasWildcard(pattern)) Check(m == (pattern == name));
  Check(Match(EscapeAll(name), name) == true);
  Check(Match("*", name) == !name_has_slash);
  if (m == true) {
    Check(Match(std::string(pattern) + "*", std::string(name) + "tail.x") == true);
    Check(Match("*" + std::string(pattern), "head." + std::string(name)) == true);
  }

  // Expansion stays inside the tree: no absolute patterns, no climbing out.
  if (pattern.empty() || pattern[0] == '/' || pattern.find("..") != std::string_view::npos) return 0;
  const std::vector<std::string> paths = ExpandPattern(pattern);
  for (const std::string& p : paths) {
    struct stat st;
    Check(::lstat(p.c_str(), &st) == 0);
  }
  if (pattern.find('/') == std::string_view::npos && HasWildcard(pattern)) {
    std::vector<std::string> want;
    for (const std::string& n : TopNames()) {
      if (Match(pattern, n) == true) want.push_back(n);
    }
    Check(paths == want);
  }
  return 0;
}
