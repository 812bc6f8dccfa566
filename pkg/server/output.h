// Log output: every line on standard output is one write(2), so lines from
// concurrent tasks never interleave and a reader on a pipe sees each line
// whole as soon as it is printed. When standard output's reader has gone
// (EPIPE), the process ends. Both ways of printing go through one LineWriter
// on standard output (see line_writer.h).
//
// Tasks on the event loop print with PrintLine and so never block the loop
// on a standard output that nobody reads; code off the loop (the console
// thread, the bootstrap before the loop) prints with Print. Every line, each
// way, leaves in the order it was handed over.
//
// Thread-safety: safe from any thread.
#ifndef VELMORA_PKG_SERVER_OUTPUT_H_
#define VELMORA_PKG_SERVER_OUTPUT_H_

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::server {

// Writes `text` to standard output in one write (retrying only the rest of a
// short write), blocking the calling thread until it is written.
void Print(std::string_view text);

// The same for a task on the event loop, without blocking the loop: the
// awaiting task resumes once its line is out. A task waits for its own
// lines, in the order it printed them; every other task goes on.
asio::awaitable<void> PrintLine(std::string text);

// Hands `text` over to be written after every line handed over before it,
// and returns at once, however long the output is stalled.
void PrintLater(std::string text);

// Blocks until every line handed over so far has been written, or `limit`
// has passed; false if some were still waiting then.
bool FlushOutput(std::chrono::steady_clock::duration limit);

// How long a server that stops still writes out the log lines handed over
// before the stop. Past it, the process ends and the lines still waiting
// (for a reader who stopped reading) are dropped: a stop must not wait on
// whoever reads the log.
inline constexpr std::chrono::milliseconds kStopGrace{300};

// Lines handed to PrintLine and not yet written: a standard output that
// nobody reads shows here first.
uint64_t LogLinesWaiting();

// printf-style formatting into a string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Print(Format(fmt, ...)).
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Says on standard error, in one write, that `where` failed in a way it
// cannot handle (`what`). Standard output carries only the log.
void ReportUnexpected(std::string_view where, std::string_view what);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_OUTPUT_H_
