// LineWriter: writes log lines to one file descriptor (standard output, in
// the server) so that tasks on the event loop never block on it. A paused
// terminal or a pipe into a stalled program then holds up only the tasks
// that log, each until its own line is out, while every other task goes on.
//
// Every line goes out in one write(2); the rest of a short write follows at
// once, before any other line, so lines never interleave. Lines handed to
// Write go out in the order they were handed over. When the descriptor's
// reader has gone (EPIPE) the process ends with status 1: nobody can see it
// any more. Any other failure drops that line and goes on with the next.
//
// Write() is for tasks on the event loop: it completes, on the task's own
// executor, once the line has been written; memory grows only with the
// tasks waiting, one line each. WriteNow() writes on the calling thread and
// blocks it; it is for threads that may block (the operator console, the
// bootstrap before and after the loop).
//
// Thread-safety: safe from any thread. The descriptor must stay open for the
// writer's life, and an io_context with a Write still out must outlive it.
// The destructor waits until every line handed over has been written.
#ifndef VELMORA_PKG_SERVER_LINE_WRITER_H_
#define VELMORA_PKG_SERVER_LINE_WRITER_H_

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/mutex.h"
#include "pkg/server/remote_completion.h"

namespace velmora::server {

class LineWriter {
 public:
  explicit LineWriter(int fd);  // does not take ownership of `fd`
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  // Completes once `line` has been written (or dropped after a failure).
  asio::awaitable<void> Write(std::string line);

  // Writes `line` on the calling thread, blocking it until done.
  void WriteNow(std::string_view line);

  // Blocks until every line handed to Write before this call has been
  // written.
  void Flush();

  // Lines handed to Write and not yet written.
  uint64_t Waiting() EXCLUDES(mu_);

 private:
  struct Pending {
    std::string_view line;  // in the awaiting task's frame
    std::unique_ptr<RemoteCompletion> done;
  };

  // Writes `line` on the calling thread if that cannot block; false, and
  // nothing written, otherwise.
  bool TryWriteAtOnce(std::string_view line) EXCLUDES(mu_, writeMu_);
  void Enqueue(std::string_view line, std::unique_ptr<RemoteCompletion> done);
  // Starts the writer's thread unless it runs; false if it cannot be started.
  bool StartLocked() REQUIRES(mu_);
  void Run();

  const int fd_;
  base::Mutex writeMu_;  // held for each whole line, so that lines never interleave
  base::Mutex mu_;
  base::CondVar wake_;     // lines queued, or stopping
  base::CondVar drained_;  // `written_` has grown
  std::deque<Pending> queue_ GUARDED_BY(mu_);
  uint64_t handed_ GUARDED_BY(mu_) = 0;   // lines handed to Write so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, lines done with
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_LINE_WRITER_H_
