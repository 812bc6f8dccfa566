// Shell-style file-name patterns. The server expands its file arguments
// itself, so a station list means the same whatever shell (if any) started
// it, and the rules below hold byte for byte on every system:
//
//   *       any run of bytes other than "/", including none and a leading "."
//   ?       one character other than "/"
//   [...]   one character from a class; "[^...]" one character not in it.
//           Items are single characters or ranges lo-hi; "\" escapes inside
//           a class too, where "-" and "]" must be escaped. "]" closes the
//           class only after at least one item.
//   \c      the character c itself
//
// "?" and classes take one UTF-8 character of the name (a byte that is not
// part of valid UTF-8 counts as one character that only "?" and negated
// classes match); everything else matches byte for byte.
//
// A pattern is malformed when a "\" has nothing after it in its path
// element, or a class is unclosed, empty, has "-" or "]" where an item is
// expected, or holds bytes that are not valid UTF-8. Malformed patterns match
// nothing and are never reported.
//
// Thread-safety: Match, HasWildcard and CleanPath are pure functions.
// ExpandPattern(s) read the file system and may be called from any thread.
#ifndef VELMORA_PKG_SERVER_PATTERN_H_
#define VELMORA_PKG_SERVER_PATTERN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::server {

// Whether all of `name` matches the single path element `pattern`; nullopt
// when `pattern` is malformed, whatever `name` is. No wildcard matches "/".
std::optional<bool> Match(std::string_view pattern, std::string_view name);

// Whether `pattern` holds any of "*", "?", "[" and "\".
bool HasWildcard(std::string_view pattern);

// The shortest path naming the same file by lexical processing alone:
// doubled "/" and "." elements dropped, "name/.." removed, ".." at the root
// dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// The paths one pattern names, in station order:
//  - Without wildcards: the path exactly as typed if anything exists there
//    (a dangling symbolic link included), else nothing.
//  - With wildcards: the pattern's directory part (expanded the same way
//    when it has wildcards, keeping directories only) is listed directory by
//    directory, names in byte order, and each matching entry is joined to
//    its directory and cleaned. Unreadable directories contribute nothing.
std::vector<std::string> ExpandPattern(std::string_view pattern);

// The paths of all `patterns` in turn. A path named by two patterns is
// listed twice.
std::vector<std::string> ExpandPatterns(const std::vector<std::string>& patterns);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_PATTERN_H_
