// How a pass goes. Entries [0, size_) are the datagrams still to send, in
// the order they were queued. A pass tries them all (io_uring: one entry
// each, in one submission; sendmmsg: as few calls as the kernel allows) and
// records each one's result; Compact then counts the settled ones in their
// tallies and moves those that found no room to the front, in order, for
// the next pass. A listener has at most one datagram in a batch (a station
// queues a chunk only once the previous chunk's fan-out has been flushed),
// so retrying some entries after others cannot reorder a listener's stream.
#include "pkg/netio/datagram_batch.h"

#include <liburing.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "pkg/base/error_text.h"
#include "pkg/netio/io_ring.h"

namespace velmora::netio {
namespace {

// MSG_DONTWAIT: a full buffer fails at once instead of parking inside the
// kernel, so a pass never waits and the bytes are no longer needed once a
// flush has completed.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// A result not yet known: the entry was not tried in this pass.
constexpr int32_t kPending = INT32_MIN;

// How many times a submission the kernel refuses for want of memory, or for
// a full completion queue, is tried again before the rest of the pass goes
// through sendmmsg instead.
constexpr int kSubmitRetries = 3;

// A full device queue has no readiness to wait for: a short pause instead.
constexpr std::chrono::milliseconds kQueueFullPause{1};

// Room for many ticks' worth of datagrams in flight on a real network card,
// whose completions free the buffer only once the card has sent them. Only
// a privileged process gets more than the system's wmem_max.
constexpr int kSendBufferBytes = 8 << 20;

thread_local DatagramBatch* threadBatch = nullptr;

// Errors that mean "no room now", as opposed to "not to this destination".
bool NoRoom(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM; }

// A failed submission that may succeed once completions are reaped or
// memory is freed.
bool TransientSubmitError(int error) { return error == EAGAIN || error == ENOMEM || error == EBUSY || error == EINTR; }

// One line on standard error, in one write; standard output carries only
// the log.
void SayOnStderr(const std::string& line) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Says once per process that datagrams go out through sendmmsg.
void ReportNoRing(const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&why] {
    SayOnStderr("velmora: io_uring is unavailable (" + why + "); sending datagrams with sendmmsg\n");
  });
}

void GrowSendBuffer(int fd) {
  const int bytes = kSendBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0) return;
  // Capped at wmem_max; whatever it gives is more than the default.
  [[maybe_unused]] int ignored = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

base::Result<std::unique_ptr<DatagramBatch>> DatagramBatch::Open(const asio::any_io_executor& executor, Mode mode) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error{"socket: " + base::ErrorText(errno)};
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error{"socket: " + base::ErrorText(ec)};
  }
  GrowSendBuffer(fd);
  std::unique_ptr<IoRing> ring;
  bool sendTo = false;
  if (mode != Mode::kSendmmsg) {
    IoRing::Options options;
    options.entries = kCapacity;
    auto opened = IoRing::Open(options, {IORING_OP_SEND, IORING_OP_SENDMSG});
    if (opened.ok()) {
      ring = std::move(opened.value());
      sendTo = mode == Mode::kIoUring && ring->CanSendTo();
    } else {
      ReportNoRing(opened.error().text);
    }
  }
  return std::make_unique<DatagramBatch>(OpenToken{}, std::move(socket), std::move(ring), sendTo);
}

DatagramBatch::DatagramBatch(OpenToken, asio::ip::udp::socket socket, std::unique_ptr<IoRing> ring, bool sendTo)
    : socket_(std::move(socket)), ring_(std::move(ring)), sendTo_(sendTo) {}

DatagramBatch::~DatagramBatch() = default;

DatagramBatch::ThreadScope::ThreadScope(DatagramBatch& batch) : previous_(std::exchange(threadBatch, &batch)) {}

DatagramBatch::ThreadScope::~ThreadScope() { threadBatch = previous_; }

DatagramBatch& DatagramBatch::ForThisThread() {
  if (threadBatch == nullptr) {
    SayOnStderr("velmora: no datagram batch on this thread\n");
    std::abort();
  }
  return *threadBatch;
}

unsigned DatagramBatch::EntriesInRingForTesting() { return ring_ ? io_uring_sq_ready(ring_->get()) : 0; }

void DatagramBatch::Add(const sockaddr_in& to, std::span<const uint8_t> bytes, SendTally* tally) {
  const size_t i = size_++;
  iovecs_[i] = iovec{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  // Copied, not pointed to: the kernel reads each address only after it has
  // sent the datagrams before it, by which time a listener's own memory has
  // long left the cache, while this array is read in order.
  destinations_[i] = to;
  tallies_[i] = tally != nullptr ? tally : &unattributed_;
  delayed_[i] = false;
}

msghdr* DatagramBatch::Header(size_t i) {
  msghdr& h = messages_[i].msg_hdr;
  h.msg_name = &destinations_[i];
  h.msg_namelen = sizeof destinations_[i];
  h.msg_iov = &iovecs_[i];
  h.msg_iovlen = 1;
  h.msg_control = nullptr;
  h.msg_controllen = 0;
  h.msg_flags = 0;
  return &h;
}

asio::awaitable<void> DatagramBatch::Flush() {
  for (;;) {
    const Blocked blocked = TryFlush();
    if (blocked == Blocked::kNo) co_return;
    co_await WaitForRoom(blocked);
  }
}

DatagramBatch::Blocked DatagramBatch::TryFlush() {
  if (size_ == 0) return Blocked::kNo;
  std::fill(results_.begin(), results_.begin() + static_cast<std::ptrdiff_t>(size_), kPending);
  if (ring_) {
    RingPass();  // which hands on to sendmmsg what the ring cannot take
  } else {
    SendmmsgPass(0);
  }
  return Compact();
}

// Submits every entry, then reaps every completion. The kernel may take
// fewer entries than queued (short of memory, or, without submit-all, at an
// entry that fails at once); the rest are submitted again. What it still
// refuses is taken back out of the ring and sent through sendmmsg, so that
// no entry outlives the pass in the ring.
void DatagramBatch::RingPass() {
  io_uring* ring = ring_->get();
  for (size_t i = 0; i < size_; ++i) {
    // Never null: the ring holds kCapacity entries and is empty between passes.
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (sendTo_) {
      // The kernel copies the address as it takes the entry, and needs no
      // message header: the cheaper of the two.
      io_uring_prep_send(sqe, fd(), iovecs_[i].iov_base, iovecs_[i].iov_len, kSendFlags);
      io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr*>(&destinations_[i]), sizeof destinations_[i]);
    } else {
      io_uring_prep_sendmsg(sqe, fd(), Header(i), kSendFlags);
    }
    io_uring_sqe_set_data64(sqe, i);
  }
  size_t submitted = 0;  // the kernel takes entries in order: [0, submitted)
  size_t reaped = 0;
  int retries = 0;
  int broken = 0;  // the errno that makes the ring useless
  const char* brokenAt = "";
  auto reap = [&](bool wait) {
    while (reaped < submitted) {
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(ring, head, cqe) {
        results_[io_uring_cqe_get_data64(cqe)] = cqe->res;
        ++seen;
      }
      io_uring_cq_advance(ring, seen);
      reaped += seen;
      if (!wait || reaped == submitted) return true;
      const int r = io_uring_wait_cqe(ring, &cqe);
      if (r < 0 && r != -EINTR) {
        broken = -r;
        brokenAt = "io_uring_wait_cqe";
        return false;
      }
    }
    return true;
  };
  while (submitted < size_) {
    const int r = submit_ ? submit_(ring) : io_uring_submit(ring);
    if (r > 0) {
      submitted += static_cast<size_t>(r);
      continue;
    }
    if ((r == 0 || TransientSubmitError(-r)) && ++retries <= kSubmitRetries) {
      // Completions reaped free the kernel's memory and its completion queue.
      if (!reap(true)) break;
      continue;
    }
    if (r < 0 && !TransientSubmitError(-r)) {
      broken = -r;
      brokenAt = "io_uring_enter";
    }
    break;
  }
  if (submitted < size_) WithdrawUnsubmitted();
  if (broken == 0) reap(true);
  if (broken != 0) {
    // Sends the kernel took but never reported: whether they went out is
    // unknown, and sending them again could duplicate them. They count as
    // failed, never as forgotten.
    for (size_t i = 0; i < submitted; ++i) {
      if (results_[i] == kPending) results_[i] = -EIO;
    }
    AbandonRing(brokenAt, broken);
  }
  // What the ring did not take goes through sendmmsg, in this same pass.
  if (submitted < size_) SendmmsgPass(submitted);
}

// Takes back the entries queued in the ring that the kernel has not
// consumed. Without a polling kernel thread the kernel reads the queue only
// inside io_uring_enter, so moving the tail back to the head withdraws them.
void DatagramBatch::WithdrawUnsubmitted() {
  if (!ring_) return;
  io_uring* ring = ring_->get();
  const unsigned head = io_uring_smp_load_acquire(ring->sq.khead);
  ring->sq.sqe_tail = head;
  io_uring_smp_store_release(ring->sq.ktail, head);
}

void DatagramBatch::SendmmsgPass(size_t from) {
  for (size_t i = from; i < size_; ++i) Header(i);
  size_t next = from;
  while (next < size_) {
    const int n = ::sendmmsg(fd(), &messages_[next], static_cast<unsigned>(size_ - next), kSendFlags);
    if (n > 0) {
      for (size_t k = next; k < next + static_cast<size_t>(n); ++k) {
        results_[k] = static_cast<int32_t>(messages_[k].msg_len);
      }
      next += static_cast<size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    results_[next] = -error;
    if (NoRoom(error)) break;  // the rest wait with it
    ++next;                    // refused for this destination alone: on past it
  }
}

DatagramBatch::Blocked DatagramBatch::Compact() {
  Blocked blocked = Blocked::kNo;
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    const int32_t r = results_[i];
    SendTally& tally = *tallies_[i];
    if (r >= 0) {
      ++tally.sent;
      if (delayed_[i]) ++tally.waited;
      continue;
    }
    if (r != kPending && !NoRoom(-r)) {
      ++tally.failed;
      continue;
    }
    if (r == -EAGAIN || r == -EWOULDBLOCK) {
      blocked = Blocked::kBufferFull;
    } else if (r != kPending && blocked == Blocked::kNo) {
      blocked = Blocked::kQueueFull;
    }
    if (kept != i) {
      iovecs_[kept] = iovecs_[i];
      destinations_[kept] = destinations_[i];
      tallies_[kept] = tallies_[i];
    }
    delayed_[kept] = true;
    ++kept;
  }
  size_ = kept;
  // Entries left untried only ever follow one that found no room.
  if (kept > 0 && blocked == Blocked::kNo) blocked = Blocked::kBufferFull;
  return blocked;
}

void DatagramBatch::AbandonRing(const char* what, int error) {
  SayOnStderr(std::string("velmora: io_uring failed (") + what + ": " + base::ErrorText(error) +
              "); sending datagrams with sendmmsg from now on\n");
  ring_.reset();
}

asio::awaitable<void> DatagramBatch::WaitForRoom(Blocked why) {
  auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (why == Blocked::kBufferFull) {
    // Edge-triggered, but safe: the pass that found the buffer full ran in
    // this same handler, so the edge of its draining is still to come.
    auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write, tuple);
    static_cast<void>(ec);  // the next pass finds out
  } else {
    asio::steady_timer pause(socket_.get_executor(), kQueueFullPause);
    auto [ec] = co_await pause.async_wait(tuple);
    static_cast<void>(ec);
  }
}

}  // namespace velmora::netio
