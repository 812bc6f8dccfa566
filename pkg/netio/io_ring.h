// IoRing: one io_uring instance, set up the one way this project sets rings
// up, so that the server and the send floors it is measured against pay the
// same for theirs.
//
// Open asks for the cheapest set-up the kernel offers a single thread that
// submits and reaps itself: completion work runs only when that thread asks
// for it, and a bad entry does not stop the rest of a submission. Kernels
// that predate a flag refuse the whole set with EINVAL, so the newest flags
// are dropped one by one until one is accepted. Open then checks that the
// kernel's io_uring can run every operation the caller will submit: a kernel
// that sets rings up but does not know the operation would otherwise fail
// every entry.
//
// Thread-safety: none; one thread submits to and reaps from a ring.
#ifndef VELMORA_PKG_NETIO_IO_RING_H_
#define VELMORA_PKG_NETIO_IO_RING_H_

#include <liburing.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace velmora::netio {

class IoRing {
 public:
  struct Options {
    unsigned entries = 1024;  // submission queue size
    // false: a ring with no set-up flags at all (for comparison).
    bool tuned = true;
  };

  // A ring of `options.entries` that can run every operation in `opcodes`
  // (IORING_OP_*). The error says why not: the set-up's errno, or which
  // operation this kernel lacks.
  static base::Result<std::unique_ptr<IoRing>> Open(const Options& options, std::initializer_list<uint8_t> opcodes);

  IoRing() = default;  // not set up: use Open
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Whether IORING_OP_SEND takes a destination (sqe->addr2), as sendto(2)
  // does: kernels before 6.10 refuse it. Finds out by sending one empty
  // datagram between two sockets of its own on loopback; the ring must have
  // nothing in flight.
  bool CanSendTo();

  io_uring* get() { return &ring_; }
  unsigned entries() const { return entries_; }
  // How it was set up, for the record: "ring of 1024, submit-all, ...".
  const std::string& setup() const { return setup_; }

 private:
  io_uring ring_{};
  unsigned entries_ = 0;
  std::string setup_;
};

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_IO_RING_H_
