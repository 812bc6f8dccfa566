// How Write keeps the loop free and the lines in order. Lines take turns:
// one line at a time is being written (`busy_`), by whoever took the turn,
// and the queue holds the rest in the order they were handed over. A task on
// the loop whose line finds the turn free and nothing queued writes it there
// and then, with a write that cannot block: on a second, non-blocking
// opening of the same pipe or terminal, or with MSG_DONTWAIT on a socket.
// Whatever that write leaves (the descriptor is full, or takes only part of
// the line) goes to the front of the queue, ahead of every line handed over
// meanwhile, for the writer's thread. Only lines of at most PIPE_BUF bytes
// are tried that way, which a pipe takes whole or not at all: a longer one
// goes to the thread, to leave in one write. A regular file, which reports
// itself writable whether or not a write would wait, is always written by
// the thread.
//
// The thread starts with the writer. Should it not start, whoever hands a
// line over writes the queue out itself: blocking is better than losing
// lines.
#include "pkg/server/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::server {
namespace {

// Waits until `fd` takes more bytes; false if it cannot be waited on.
bool WaitWritable(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r >= 0) return true;  // writable, or an error the next write reports
    if (errno != EINTR) return false;
  }
}

// The reader of our log has gone: nobody can see the server any more.
[[noreturn]] void ReaderGone() { ::_exit(1); }

// Writes all of `text`, retrying only the rest of a short write.
void WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (WaitWritable(fd)) continue;
      return;
    }
    if (errno == EPIPE) ReaderGone();
    return;
  }
}

bool OpenForWriting(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  struct stat st {};
  if (OpenForWriting(fd) && ::fstat(fd, &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      isSocket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // Fails harmlessly (no /proc, a FIFO with no reader left): then every
      // line goes through the thread.
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      nonBlockingFd_ = base::UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    }
  }
  base::MutexLock lock(mu_);
  StartLocked();
}

LineWriter::~LineWriter() {
  std::thread thread;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.SignalAll();
  if (thread.joinable()) thread.join();
}

asio::awaitable<void> LineWriter::Write(std::string line) {
  // Nearly always the turn is free and the descriptor has room: then the
  // line goes out here and now, for one write, with no trip through the
  // writer's thread.
  std::string_view rest = line;
  bool begunHere = false;
  {
    base::MutexLock lock(mu_);
    if (!busy_ && queue_.empty() && (isSocket_ || nonBlockingFd_.valid()) && line.size() <= PIPE_BUF) {
      busy_ = true;
      ++handed_;
      begunHere = true;
    }
  }
  if (begunHere) {
    rest.remove_prefix(WriteWithoutBlocking(rest));
    if (rest.empty()) {
      base::MutexLock lock(mu_);
      busy_ = false;
      FinishedLocked();
      co_return;
    }
  }
  auto initiation = [this, rest, begunHere](auto handler) {
    Pending pending{nullptr, rest, channel::MakeRemoteCompletion(std::move(handler))};
    bool threadRuns;
    {
      base::MutexLock lock(mu_);
      if (begunHere) {
        // Still our turn: the rest of the line goes before every line
        // handed over meanwhile, and the turn passes on with it.
        queue_.push_front(std::move(pending));
        busy_ = false;
        wake_.SignalAll();
      } else {
        EnqueueLocked(std::move(pending));
      }
      threadRuns = StartLocked();
    }
    if (!threadRuns) DrainHere();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

void LineWriter::WriteNow(std::string_view line) {
  bool ourTurn = false, threadRuns = true;
  uint64_t number = 0;  // the line's place in the order of handing over
  {
    base::MutexLock lock(mu_);
    if (!busy_ && queue_.empty()) {
      // Our turn at once: the line is written on this thread, which may
      // block.
      busy_ = true;
      ++handed_;
      ourTurn = true;
    } else {
      number = EnqueueLocked(Pending{nullptr, line, nullptr});
      threadRuns = StartLocked();
    }
  }
  if (ourTurn) {
    Pending pending{nullptr, line, nullptr};
    WriteAndFinish(pending);
    return;
  }
  if (!threadRuns) DrainHere();
  base::MutexLock lock(mu_);
  while (written_ <= number) drained_.Wait(mu_);
}

void LineWriter::Hand(std::string line) {
  auto owned = std::make_unique<std::string>(std::move(line));
  const std::string_view view = *owned;
  bool threadRuns;
  {
    base::MutexLock lock(mu_);
    EnqueueLocked(Pending{std::move(owned), view, nullptr});
    threadRuns = StartLocked();
  }
  if (!threadRuns) DrainHere();
}

void LineWriter::Flush() {
  base::MutexLock lock(mu_);
  const uint64_t target = handed_;
  while (written_ < target) drained_.Wait(mu_);
}

uint64_t LineWriter::Waiting() {
  base::MutexLock lock(mu_);
  return handed_ - written_;
}

bool LineWriter::FlushWithin(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(mu_);
  const uint64_t target = handed_;
  while (written_ < target) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    drained_.WaitFor(mu_, left);
  }
  return true;
}

size_t LineWriter::WriteWithoutBlocking(std::string_view line) {
  ssize_t n;
  do {
    if (isSocket_) {
      n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::write(nonBlockingFd_.get(), line.data(), line.size());
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  if (errno == EPIPE) ReaderGone();
  return line.size();  // any other failure drops the line
}

uint64_t LineWriter::EnqueueLocked(Pending pending) {
  queue_.push_back(std::move(pending));
  wake_.SignalAll();
  return handed_++;
}

void LineWriter::FinishedLocked() {
  ++written_;
  drained_.SignalAll();
  if (!queue_.empty()) wake_.SignalAll();  // the turn is free for the next
}

void LineWriter::WriteAndFinish(Pending& pending) {
  WriteWhole(fd_, pending.line);
  {
    base::MutexLock lock(mu_);
    busy_ = false;
    FinishedLocked();
  }
  if (pending.done) pending.done->Complete();  // the line may be gone from here on
}

bool LineWriter::TakeTurn(Pending* pending, bool untilStopped) {
  base::MutexLock lock(mu_);
  for (;;) {
    if (!queue_.empty() && !busy_) break;
    if (queue_.empty() && (!untilStopped || stopping_)) return false;
    wake_.Wait(mu_);
  }
  *pending = std::move(queue_.front());
  queue_.pop_front();
  busy_ = true;
  return true;
}

void LineWriter::DrainHere() {
  for (Pending pending; TakeTurn(&pending, /*untilStopped=*/false);) WriteAndFinish(pending);
}

bool LineWriter::StartLocked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LineWriter::Run() {
  ::pthread_setname_np(::pthread_self(), "velmora-log");
  for (Pending pending; TakeTurn(&pending, /*untilStopped=*/true);) WriteAndFinish(pending);
}

}  // namespace velmora::server
