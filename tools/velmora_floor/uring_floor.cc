#include "tools/velmora_floor/uring_floor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "pkg/base/error_text.h"

#ifdef VELMORA_FLOOR_HAS_URING
#include <liburing.h>
#endif

namespace velmora::floors {

#ifdef VELMORA_FLOOR_HAS_URING
namespace {

using base::UniqueFd;

base::Error UringError(const char* what, int negativeErrno) {
  return base::Error{std::string(what) + ": " + base::ErrorText(-negativeErrno)};
}

struct Flag {
  unsigned bit;
  const char* name;
};

// The flags a tuned ring asks for. Kernels that predate one of them refuse
// the whole set with EINVAL, so OpenUringFloor drops them from the end until
// one is accepted.
constexpr Flag kTunedFlags[] = {
    {IORING_SETUP_SUBMIT_ALL, "submit-all"},
    {IORING_SETUP_COOP_TASKRUN, "coop-taskrun"},
    {IORING_SETUP_SINGLE_ISSUER, "single-issuer"},
    {IORING_SETUP_DEFER_TASKRUN, "defer-taskrun"},
};

class UringFloor : public Floor {
 public:
  UringFloor(std::vector<UniqueFd> sockets, const FloorOptions& options)
      : sockets_(std::move(sockets)), entries_(options.ringEntries), fixed_(options.fixedFiles) {}
  ~UringFloor() override {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  base::MaybeError Init(bool tuned) {
    size_t flagCount = tuned ? std::size(kTunedFlags) : 0;
    for (;;) {
      io_uring_params params{};
      for (size_t i = 0; i < flagCount; ++i) params.flags |= kTunedFlags[i].bit;
      const int r = io_uring_queue_init_params(entries_, &ring_, &params);
      if (r == 0) break;
      if (r == -EINVAL && flagCount > 0) {
        --flagCount;
        continue;
      }
      return UringError("io_uring_queue_init", r);
    }
    ready_ = true;
    setup_ = "ring of " + std::to_string(entries_);
    for (size_t i = 0; i < flagCount; ++i) setup_ += std::string(", ") + kTunedFlags[i].name;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    const bool canSend = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SEND);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!canSend) return base::Error{"this kernel's io_uring cannot send"};
    if (fixed_) {
      std::vector<int> fds;
      fds.reserve(sockets_.size());
      for (const UniqueFd& fd : sockets_) fds.push_back(fd.get());
      const int r = io_uring_register_files(&ring_, fds.data(), static_cast<unsigned>(fds.size()));
      if (r < 0) return UringError("io_uring_register_files", r);
      setup_ += ", fixed files";
    }
    return std::nullopt;
  }

  base::MaybeError SendTick(std::span<const uint8_t> payload, SendCounts* counts) override {
    size_t next = 0;
    while (next < sockets_.size()) {
      const auto batch = static_cast<unsigned>(std::min<size_t>(entries_, sockets_.size() - next));
      for (unsigned k = 0; k < batch; ++k) {
        // Never null: the queue is empty whenever a batch starts.
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (fixed_) {
          io_uring_prep_send(sqe, static_cast<int>(next + k), payload.data(), payload.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
          sqe->flags |= IOSQE_FIXED_FILE;
        } else {
          io_uring_prep_send(sqe, sockets_[next + k].get(), payload.data(), payload.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
      int r = io_uring_submit_and_wait(&ring_, batch);
      // Interrupted: whatever was not yet taken is submitted again; the
      // completions are waited for below.
      while (r == -EINTR) r = io_uring_submit(&ring_);
      if (r < 0) return UringError("io_uring_submit", r);
      base::MaybeError reaped = Reap(batch, counts);
      if (reaped) return reaped;
      next += batch;
    }
    return std::nullopt;
  }

  std::string Setup() const override { return setup_; }

 private:
  base::MaybeError Reap(unsigned want, SendCounts* counts) {
    unsigned got = 0;
    while (got < want) {
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        if (cqe->res >= 0) {
          ++counts->sent;
        } else if (cqe->res == -EAGAIN) {
          ++counts->wouldBlock;
        } else {
          ++counts->failed;
        }
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      got += seen;
      if (got == want) break;
      const int r = io_uring_wait_cqe(&ring_, &cqe);
      if (r < 0 && r != -EINTR) return UringError("io_uring_wait_cqe", r);
    }
    return std::nullopt;
  }

  std::vector<UniqueFd> sockets_;
  const unsigned entries_;
  const bool fixed_;
  io_uring ring_{};
  bool ready_ = false;
  std::string setup_;
};

}  // namespace

base::Result<std::unique_ptr<Floor>> OpenUringFloor(std::vector<base::UniqueFd> sockets, const FloorOptions& options) {
  auto floor = std::make_unique<UringFloor>(std::move(sockets), options);
  base::MaybeError failed = floor->Init(options.tunedSetup);
  if (failed) return *failed;
  std::unique_ptr<Floor> result = std::move(floor);
  return result;
}

#else

base::Result<std::unique_ptr<Floor>> OpenUringFloor(std::vector<base::UniqueFd>, const FloorOptions&) {
  return base::Error{"built without liburing"};
}

#endif

}  // namespace velmora::floors
