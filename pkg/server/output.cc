#include "pkg/server/output.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::server {
namespace {

std::string VFormat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

}  // namespace

void Print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reader of our log has gone: nobody can see the server any more.
      if (errno == EPIPE) _exit(1);
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = VFormat(fmt, args);
  va_end(args);
  return s;
}

void Printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = VFormat(fmt, args);
  va_end(args);
  Print(s);
}

void ReportUnexpected(std::string_view where, std::string_view what) {
  std::string line = "velmora: unexpected failure in ";
  line.append(where).append(": ").append(what).append("\n");
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);  // thread-safe, unlike strerror
  std::string s = desc ? desc : Format("errno %d", errnum);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace velmora::server
