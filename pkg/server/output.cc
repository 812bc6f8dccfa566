/*
 * Sends all log output through one LineWriter on standard output, made on first use and never
 * destroyed. Print, PrintLine and PrintLater each reach that writer. ReportUnexpected skips it and
 * writes to standard error instead.
 */
#include "pkg/server/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pkg/base/no_destructor.h"
#include "pkg/server/line_writer.h"

namespace velmora::server {
namespace {

std::string VFormat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // A first pass with no buffer only measures the text. It uses a copy because a va_list can be
  // read only once. For "%d" with 42, n is 2, and the second pass gets size()+1 to leave room for
  // the NUL that vsnprintf adds.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A format error (negative n) and empty output both give an empty string.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

LineWriter& StdoutWriter() {
  static base::NoDestructor<LineWriter> writer(STDOUT_FILENO);
  return *writer;
}

}  // namespace

void Print(std::string_view text) { StdoutWriter().WriteNow(text); }

asio::awaitable<void> PrintLine(std::string text) { co_await StdoutWriter().Write(std::move(text)); }

void PrintLater(std::string text) { StdoutWriter().Hand(std::move(text)); }

bool FlushOutput(std::chrono::steady_clock::duration limit) { return StdoutWriter().FlushWithin(limit); }

uint64_t LogLinesWaiting() { return StdoutWriter().Waiting(); }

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
  // The result is ignored, since no other channel is left to report on.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace velmora::server
