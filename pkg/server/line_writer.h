// LineWriter: writes log lines to one file descriptor (standard output, in
// the server) so that tasks on the event loop never block on it. A paused
// terminal or a pipe into a stalled program then holds up only the tasks
// that log, each until its own line is out, while every other task goes on.
//
// Every line goes out in one write(2); the rest of a short write follows at
// once, before any other line, so lines never interleave. Lines leave in the
// order they were handed over, whichever way they were handed over and from
// whichever thread. When the descriptor's reader has gone (EPIPE) the
// process ends with status 1: nobody can see it any more. Any other failure
// drops that line and goes on with the next.
//
// Write() is for tasks on the event loop: it completes, on the task's own
// executor, once the line has been written; memory grows only with the
// tasks waiting, one line each. WriteNow() is for threads that may block
// (the operator console, the bootstrap before the loop runs): it returns
// once its line is out. Hand() gives the writer a line to write in its turn
// and returns at once. FlushWithin() waits a bounded time for what was
// handed over, for a process about to end.
//
// Thread-safety: safe from any thread. The descriptor must stay open for the
// writer's life, and an io_context with a Write still out must outlive it.
// The destructor waits until every line handed over has been written. While
// it lives, a writer on a pipe or terminal holds a second descriptor on it
// (see below), so the pipe's reader sees its end only once both are closed.
#ifndef VELMORA_PKG_SERVER_LINE_WRITER_H_
#define VELMORA_PKG_SERVER_LINE_WRITER_H_

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/mutex.h"
#include "pkg/base/unique_fd.h"
#include "pkg/channel/remote_completion.h"

namespace velmora::server {

class LineWriter {
 public:
  explicit LineWriter(int fd);  // does not take ownership of `fd`
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter();

  // Completes once `line` has been written (or dropped after a failure).
  asio::awaitable<void> Write(std::string line);

  // Hands `line` over and blocks the calling thread until it is written.
  void WriteNow(std::string_view line);

  // Hands `line` over to be written in its turn, and returns at once.
  void Hand(std::string line);

  // Blocks until every line handed over before this call has been written.
  void Flush();

  // Lines handed to Write and not yet written.
  uint64_t Waiting() EXCLUDES(mu_);
  // The same, waiting at most `limit`; false if lines were still waiting
  // then.
  bool FlushWithin(std::chrono::steady_clock::duration limit);

 private:
  struct Pending {
    std::unique_ptr<std::string> owned;  // the line itself, for Hand
    // What is left of the line to write: in `owned`, or kept by whoever
    // waits for it.
    std::string_view line;
    std::unique_ptr<channel::RemoteCompletion> done;  // for Write; null otherwise
  };

  // The bytes of `line` written at once without blocking; 0 when the
  // descriptor is full or cannot be written that way.
  size_t WriteWithoutBlocking(std::string_view line);
  // Queues a line, behind every line handed over before it. Returns its
  // number in the order of handing over.
  uint64_t EnqueueLocked(Pending pending) REQUIRES(mu_);
  // One line is done with: the next may go.
  void FinishedLocked() REQUIRES(mu_);
  // Waits for the turn and the next queued line, and takes both; false
  // when the queue is empty (and, with `untilStopped`, the writer stops).
  bool TakeTurn(Pending* pending, bool untilStopped) EXCLUDES(mu_);
  // Writes `pending` in the turn taken for it, then passes the turn on.
  void WriteAndFinish(Pending& pending) EXCLUDES(mu_);
  // Writes out the queue on the calling thread, for when the writer's
  // thread cannot be started.
  void DrainHere() EXCLUDES(mu_);
  // Starts the writer's thread unless it runs; false if it cannot be started.
  bool StartLocked() REQUIRES(mu_);
  void Run();

  const int fd_;
  // A descriptor on which a write never blocks, for lines written there and
  // then on the loop: a second opening of the same pipe or terminal, in
  // non-blocking mode, which leaves the mode of the shared one alone. Absent
  // for regular files, whose writes may block whatever the mode.
  base::UniqueFd nonBlockingFd_;
  bool isSocket_ = false;  // sockets take MSG_DONTWAIT instead

  base::Mutex mu_;
  base::CondVar wake_;     // lines queued, the writing turn is free, or stopping
  base::CondVar drained_;  // `written_` has grown
  std::deque<Pending> queue_ GUARDED_BY(mu_);
  // Someone (the thread, a task on the loop, a WriteNow caller) is writing a
  // line: nobody else may start one.
  bool busy_ GUARDED_BY(mu_) = false;
  uint64_t handed_ GUARDED_BY(mu_) = 0;   // lines handed over so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, lines done with, in order
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_LINE_WRITER_H_
