#include "pkg/server/datagram_batch.h"

#include <liburing.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "pkg/base/error_text.h"

namespace velmora::server {
namespace {

// Datagrams per submission. A tick's fan-out to 9,000 listeners then costs
// nine submissions; the ring's memory (64 bytes per entry, 16 per
// completion, twice as many completions) stays small.
constexpr unsigned kRingEntries = 1024;

// Says once per process that datagrams go out one system call each.
void ReportFallback(int error) {
  static std::once_flag once;
  std::call_once(once, [error] {
    std::string line = "velmora: io_uring is unavailable (";
    line += base::ErrorText(error);
    line += "); sending datagrams one at a time\n";
    // Standard error, one write; standard output carries only the log.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  });
}

}  // namespace

struct DatagramBatch::Ring {
  io_uring ring;
  ~Ring() { io_uring_queue_exit(&ring); }
};

DatagramBatch::DatagramBatch(Mode mode) {
  entries_.reserve(kRingEntries);
  if (mode == Mode::kPlainSends) {
    plain_.reserve(kRingEntries);
    return;
  }
  auto ring = std::make_unique<Ring>();
  // The cheapest set-up the kernel offers: one thread submits, completion
  // work runs only when that thread asks for completions, and a bad entry
  // does not stop the rest of a submission. Older kernels know fewer of
  // these flags; each attempt drops the newest.
  static constexpr unsigned kSetups[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER,
      0,
  };
  int err = -EINVAL;
  for (unsigned flags : kSetups) {
    err = io_uring_queue_init(kRingEntries, &ring->ring, flags);
    if (err != -EINVAL) break;
  }
  if (err < 0) {
    ReportFallback(-err);
    plain_.reserve(kRingEntries);
    return;
  }
  ring_ = std::move(ring);
}

DatagramBatch::~DatagramBatch() = default;

DatagramBatch& DatagramBatch::ForThisThread() {
  thread_local DatagramBatch batch;
  return batch;
}

void DatagramBatch::Add(int fd, const uint8_t* data, size_t size, Sink* sink, const void* cookie) {
  if (entries_.size() == kRingEntries) Flush();
  if (ring_) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    // MSG_DONTWAIT: a full socket buffer fails at once with EAGAIN instead
    // of being parked inside the kernel, so the batch never waits and the
    // bytes are no longer needed once Flush returns.
    io_uring_prep_send(sqe, fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, entries_.size());
  } else {
    plain_.push_back({fd, data, size});
  }
  entries_.push_back({sink, cookie});
}

void DatagramBatch::Flush() {
  if (entries_.empty()) return;
  if (ring_) {
    FlushRing();
  } else {
    FlushPlain();
  }
}

void DatagramBatch::FlushRing() {
  const unsigned queued = static_cast<unsigned>(entries_.size());
  // Sends on sockets complete during the submission itself; waiting for
  // all of them costs nothing more and frees the bytes for the caller.
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&ring_->ring, queued);
  } while (submitted == -EINTR);
  if (submitted < 0) {
    // A ring that cannot submit is of no more use: nothing of this batch
    // went out, so every datagram takes the slow path, and later batches
    // send one at a time.
    AbandonRing(-submitted);
    for (const Entry& e : entries_) e.sink->SendFailed(EAGAIN, e.cookie);
    entries_.clear();
    return;
  }
  unsigned seen = 0;
  while (seen < queued) {
    io_uring_cqe* cqe = nullptr;
    const int err = io_uring_wait_cqe(&ring_->ring, &cqe);
    if (err == -EINTR) continue;
    if (err < 0) {
      // Cannot happen with a healthy ring; never read stale completions.
      AbandonRing(-err);
      break;
    }
    unsigned head;
    unsigned n = 0;
    io_uring_for_each_cqe(&ring_->ring, head, cqe) {
      if (cqe->res < 0) {
        const Entry& e = entries_[io_uring_cqe_get_data64(cqe)];
        e.sink->SendFailed(-cqe->res, e.cookie);
      }
      ++n;
    }
    io_uring_cq_advance(&ring_->ring, n);
    seen += n;
  }
  entries_.clear();
}

void DatagramBatch::AbandonRing(int error) {
  ReportFallback(error);
  ring_.reset();
  plain_.reserve(kRingEntries);
}

void DatagramBatch::FlushPlain() {
  for (size_t i = 0; i < plain_.size(); ++i) {
    const Plain& p = plain_[i];
    ssize_t n;
    do {
      n = ::send(p.fd, p.data, p.size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) entries_[i].sink->SendFailed(errno, entries_[i].cookie);
  }
  plain_.clear();
  entries_.clear();
}

}  // namespace velmora::server
