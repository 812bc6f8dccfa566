/*
 * Sends a tick's datagrams through io_uring for the three ring-based floors. UringFloorBase owns
 * the ring and drives every tick: it fills the submission queue with at most the ring's size of
 * entries, submits and waits, and reaps that many completions into SendCounts before preparing the
 * next batch. Subclasses only say how many listeners there are, what to do once per tick and how
 * to fill one entry: on a connected socket per listener, optionally registered as fixed files, or
 * on unconnected sockets shared by contiguous groups of listeners, the destination given in a
 * message header or as a send address. Each Open function opens a ring for the one opcode its
 * floor uses and returns the error when that fails.
 */
#include "tools/velmora_floor/uring_floor.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "pkg/base/error_text.h"
#include "pkg/netio/io_ring.h"

namespace velmora::floors {
namespace {

using base::UniqueFd;
using netio::IoRing;

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// liburing returns errors as negative errno values, so the sign is flipped before the text is
// looked up.
base::Error UringError(const char* what, int negativeErrno) {
  return base::Error{std::string(what) + ": " + base::ErrorText(-negativeErrno)};
}

// What both io_uring floors share: a tick's entries go in batches of the
// ring's size, each submitted and reaped before the next is prepared.
class UringFloorBase : public Floor {
 public:
  explicit UringFloorBase(std::unique_ptr<IoRing> ring) : ring_(std::move(ring)) {}

  // Prepare runs once per tick, before any entry; the listeners then go out in batches of at most
  // the ring's entries, so 40 listeners on a 16-entry ring take batches of 16, 16 and 8.
  base::MaybeError SendTick(std::span<const uint8_t> payload, SendCounts* counts) override {
    Prepare(payload);
    size_t next = 0;
    while (next < listeners()) {
      const auto batch = static_cast<unsigned>(std::min<size_t>(ring_->entries(), listeners() - next));
      for (unsigned k = 0; k < batch; ++k) {
        // Never null: the queue is empty whenever a batch starts.
        PrepareEntry(io_uring_get_sqe(ring_->get()), next + k, payload);
      }
      // Waits for as many completions as the batch holds, so each batch is done before the next is
      // prepared.
      int r = io_uring_submit_and_wait(ring_->get(), batch);
      // Interrupted: whatever was not yet taken is submitted again; the
      // completions are waited for below.
      while (r == -EINTR) r = io_uring_submit(ring_->get());
      if (r < 0) return UringError("io_uring_submit", r);
      // Reaps exactly the batch's completions, leaving the queues empty for the next batch, as the
      // comment above relies on.
      base::MaybeError reaped = Reap(batch, counts);
      if (reaped) return reaped;
      next += batch;
    }
    return std::nullopt;
  }

  std::string Setup() const override { return ring_->setup() + extraSetup_; }

 protected:
  virtual size_t listeners() const = 0;
  virtual void Prepare(std::span<const uint8_t> /*payload*/) {}
  virtual void PrepareEntry(io_uring_sqe* sqe, size_t listener, std::span<const uint8_t> payload) = 0;

  IoRing& ring() { return *ring_; }
  // Set by a subclass, beginning with a comma, to add what the ring's own description does not
  // say.
  std::string extraSetup_;

 private:
  // Counts every completion already posted, then waits for another only while fewer than want have
  // arrived; a wait cut short by a signal just loops. Any non-negative result counts as sent.
  base::MaybeError Reap(unsigned want, SendCounts* counts) {
    unsigned got = 0;
    while (got < want) {
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0, seen = 0;
      io_uring_for_each_cqe(ring_->get(), head, cqe) {
        if (cqe->res >= 0) {
          ++counts->sent;
        } else if (cqe->res == -EAGAIN) {
          ++counts->wouldBlock;
        } else {
          ++counts->failed;
        }
        ++seen;
      }
      io_uring_cq_advance(ring_->get(), seen);
      got += seen;
      if (got == want) break;
      // The wait does not consume the entry; the next pass of the loop counts it.
      const int r = io_uring_wait_cqe(ring_->get(), &cqe);
      if (r < 0 && r != -EINTR) return UringError("io_uring_wait_cqe", r);
    }
    return std::nullopt;
  }

  std::unique_ptr<IoRing> ring_;
};

// One connected socket per listener, IORING_OP_SEND.
class UringFloor : public UringFloorBase {
 public:
  UringFloor(std::unique_ptr<IoRing> ring, std::vector<UniqueFd> sockets, bool fixed)
      : UringFloorBase(std::move(ring)), sockets_(std::move(sockets)), fixed_(fixed) {}

  // Must run before the first SendTick when fixed files are asked for: slot i of the registered
  // table is sockets_[i], which PrepareEntry relies on. A no-op otherwise.
  base::MaybeError RegisterFiles() {
    if (!fixed_) return std::nullopt;
    std::vector<int> fds;
    fds.reserve(sockets_.size());
    for (const UniqueFd& fd : sockets_) fds.push_back(fd.get());
    const int r = io_uring_register_files(ring().get(), fds.data(), static_cast<unsigned>(fds.size()));
    if (r < 0) return UringError("io_uring_register_files", r);
    extraSetup_ = ", fixed files";
    return std::nullopt;
  }

 protected:
  size_t listeners() const override { return sockets_.size(); }
  void PrepareEntry(io_uring_sqe* sqe, size_t i, std::span<const uint8_t> payload) override {
    if (fixed_) {
      // With IOSQE_FIXED_FILE the descriptor argument is a slot in the registered table, here the
      // listener's index.
      io_uring_prep_send(sqe, static_cast<int>(i), payload.data(), payload.size(), kSendFlags);
      sqe->flags |= IOSQE_FIXED_FILE;
    } else {
      io_uring_prep_send(sqe, sockets_[i].get(), payload.data(), payload.size(), kSendFlags);
    }
  }

 private:
  std::vector<UniqueFd> sockets_;
  const bool fixed_;
};

// What both floors on unconnected sockets share: the sockets and the
// destinations, listener i going out through the socket of its contiguous
// group (the (i * groups / n)-th).
class UnconnectedUringFloor : public UringFloorBase {
 public:
  UnconnectedUringFloor(std::unique_ptr<IoRing> ring, std::vector<UniqueFd> sockets,
                        std::vector<sockaddr_in> destinations)
      : UringFloorBase(std::move(ring)), sockets_(std::move(sockets)), destinations_(std::move(destinations)) {
    if (sockets_.size() > 1) extraSetup_ = ", " + std::to_string(sockets_.size()) + " sockets";
  }

 protected:
  size_t listeners() const override { return destinations_.size(); }
  // i is always below the listener count, so the divisor is never zero; 40 listeners on 3 sockets
  // map 0 to 13 onto the first, 14 to 26 onto the second and 27 to 39 onto the third.
  int SocketFor(size_t i) const { return sockets_[i * sockets_.size() / destinations_.size()].get(); }

  std::vector<UniqueFd> sockets_;
  std::vector<sockaddr_in> destinations_;
};

// IORING_OP_SENDMSG with a destination per entry. The message headers are
// set up once per tick, all sharing the tick's one buffer, as a server's
// fan-out of one chunk would.
class UringSendmsgFloor : public UnconnectedUringFloor {
 public:
  UringSendmsgFloor(std::unique_ptr<IoRing> ring, std::vector<UniqueFd> sockets, std::vector<sockaddr_in> destinations)
      : UnconnectedUringFloor(std::move(ring), std::move(sockets), std::move(destinations)),
        headers_(destinations_.size()) {}

 protected:
  // Every header points at the one iov_, which points at the caller's payload; the payload must
  // outlive the tick's completions, which SendTick reaps before returning. The const_cast only
  // fits iovec's type.
  void Prepare(std::span<const uint8_t> payload) override {
    iov_ = iovec{const_cast<uint8_t*>(payload.data()), payload.size()};
    for (size_t i = 0; i < headers_.size(); ++i) {
      msghdr& h = headers_[i];
      h = msghdr{};
      h.msg_name = &destinations_[i];
      h.msg_namelen = sizeof destinations_[i];
      h.msg_iov = &iov_;
      h.msg_iovlen = 1;
    }
  }
  void PrepareEntry(io_uring_sqe* sqe, size_t i, std::span<const uint8_t> /*payload*/) override {
    io_uring_prep_sendmsg(sqe, SocketFor(i), &headers_[i], kSendFlags);
  }

 private:
  // Sized once in the constructor and never resized, so the header addresses handed to the kernel
  // stay put.
  std::vector<msghdr> headers_;
  iovec iov_{};
};

// IORING_OP_SEND with the destination as sendto(2) takes it: no message
// header at all.
class UringSendtoFloor : public UnconnectedUringFloor {
 public:
  using UnconnectedUringFloor::UnconnectedUringFloor;

 protected:
  void PrepareEntry(io_uring_sqe* sqe, size_t i, std::span<const uint8_t> payload) override {
    io_uring_prep_send(sqe, SocketFor(i), payload.data(), payload.size(), kSendFlags);
    // Attaches the destination to a plain send; only rings that passed CanSendTo when opened get
    // here.
    io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr*>(&destinations_[i]), sizeof destinations_[i]);
  }
};

base::Result<std::unique_ptr<IoRing>> OpenRing(const FloorOptions& options, uint8_t opcode) {
  IoRing::Options ringOptions;
  ringOptions.entries = options.ringEntries;
  ringOptions.tuned = options.tunedSetup;
  return IoRing::Open(ringOptions, {opcode});
}

}  // namespace

// The ring is opened first, so an io_uring that is missing or forbidden fails before anything
// else; with fixed files, registering them is the last step and its failure fails the open.
base::Result<std::unique_ptr<Floor>> OpenUringFloor(std::vector<UniqueFd> sockets, const FloorOptions& options) {
  auto ring = OpenRing(options, IORING_OP_SEND);
  if (!ring.ok()) return ring.error();
  auto floor = std::make_unique<UringFloor>(std::move(ring.value()), std::move(sockets), options.fixedFiles);
  base::MaybeError failed = floor->RegisterFiles();
  if (failed) return *failed;
  std::unique_ptr<Floor> result = std::move(floor);
  return result;
}

base::Result<std::unique_ptr<Floor>> OpenUringSendmsgFloor(std::vector<UniqueFd> sockets,
                                                           std::vector<sockaddr_in> destinations,
                                                           const FloorOptions& options) {
  auto ring = OpenRing(options, IORING_OP_SENDMSG);
  if (!ring.ok()) return ring.error();
  std::unique_ptr<Floor> floor =
      std::make_unique<UringSendmsgFloor>(std::move(ring.value()), std::move(sockets), std::move(destinations));
  return floor;
}

base::Result<std::unique_ptr<Floor>> OpenUringSendtoFloor(std::vector<UniqueFd> sockets,
                                                          std::vector<sockaddr_in> destinations,
                                                          const FloorOptions& options) {
  auto ring = OpenRing(options, IORING_OP_SEND);
  if (!ring.ok()) return ring.error();
  // A ring that opens but cannot take a send address fails the open with this text, so the floor
  // is reported unavailable.
  if (!ring.value()->CanSendTo()) return base::Error{"this kernel's io_uring cannot send to an address"};
  std::unique_ptr<Floor> floor =
      std::make_unique<UringSendtoFloor>(std::move(ring.value()), std::move(sockets), std::move(destinations));
  return floor;
}

}  // namespace velmora::floors
