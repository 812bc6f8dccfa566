// How Write keeps the loop free. A line that can go out at once without
// blocking (the descriptor polls writable, the line fits in the PIPE_BUF
// bytes a writable pipe takes whole, and no line waits before it) is written
// there and then. Any other is queued for the writer's thread, started when
// first needed; the queue holds only a view of the line, which stays in the
// awaiting task's frame, so memory grows only with the tasks waiting. A
// descriptor in non-blocking mode is waited on with poll(2) while it is
// full. Should no thread start, the line is written on the loop after all:
// blocking it is better than losing the line.
#include "pkg/server/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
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
    // The reader of our log has gone: nobody can see the server any more.
    if (errno == EPIPE) ::_exit(1);
    return;
  }
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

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
  // Nearly always the descriptor has room and no line waits before this
  // one: then the line goes out here and now, for one poll and one write,
  // with no trip through the writer's thread.
  if (TryWriteAtOnce(line)) co_return;
  auto initiation = [this, &line](auto handler) { Enqueue(line, MakeRemoteCompletion(std::move(handler))); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

bool LineWriter::TryWriteAtOnce(std::string_view line) {
  // A pipe that polls writable has room for PIPE_BUF bytes, which a write
  // then takes whole without blocking; a longer line might block.
  if (line.size() > PIPE_BUF) return false;
  {
    base::MutexLock lock(mu_);
    if (!queue_.empty()) return false;  // the thread has lines to write first
  }
  if (!writeMu_.TryLock()) return false;  // the thread or the console is writing
  pollfd p{fd_, POLLOUT, 0};
  const bool ready = ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
  if (ready) WriteWhole(fd_, line);
  writeMu_.Unlock();
  return ready;
}

void LineWriter::WriteNow(std::string_view line) {
  base::MutexLock lock(writeMu_);
  WriteWhole(fd_, line);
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

void LineWriter::Enqueue(std::string_view line, std::unique_ptr<RemoteCompletion> done) {
  bool queued = false;
  {
    base::MutexLock lock(mu_);
    ++handed_;
    if (StartLocked()) {
      queue_.push_back(Pending{line, std::move(done)});
      queued = true;
    }
  }
  if (queued) {
    wake_.Signal();
    return;
  }
  // Out of threads: the one way left to keep the line is to write it here,
  // blocking the loop as a plain write would.
  WriteNow(line);
  done->Complete();
  {
    base::MutexLock lock(mu_);
    ++written_;
  }
  drained_.SignalAll();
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
  std::deque<Pending> batch;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) wake_.Wait(mu_);
      if (queue_.empty()) return;  // stopping, and every line is out
      batch.swap(queue_);
    }
    for (Pending& p : batch) {
      WriteNow(p.line);
      p.done->Complete();  // p.line may be gone from here on
    }
    {
      base::MutexLock lock(mu_);
      written_ += batch.size();
    }
    drained_.SignalAll();
    batch.clear();
  }
}

}  // namespace velmora::server
