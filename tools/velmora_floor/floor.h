// Floor: one way of handing a tick's datagrams to the kernel, stripped of
// everything else the server does, so that its cost is the least any server
// built that way can pay on this machine.
//
// Five kinds, each for one datagram per listener and tick:
//   plain     a send() per datagram, one connected UDP socket per listener;
//   uring     the same sockets, each tick's sends submitted through io_uring
//             in batches of the ring's size;
//   sendmmsg  one unconnected socket, sendmmsg() with a destination per
//             listener, in batches of up to 1024;
//   uring-sendmsg
//             one unconnected socket, each tick's datagrams submitted
//             through io_uring (IORING_OP_SENDMSG, a destination per entry)
//             in batches of the ring's size;
//   uring-sendto
//             the same with IORING_OP_SEND and the destination as sendto(2)
//             takes it, no message header: the server's own design, where
//             the kernel allows it (6.10 and later).
// The last three can spread the listeners over several sockets instead, in
// contiguous groups, as one socket per station would.
// Sends never block (MSG_DONTWAIT) and never raise SIGPIPE (MSG_NOSIGNAL); a
// send that would block or fails is counted, not retried.
//
// Thread-safety: one thread per Floor.
#ifndef VELMORA_TOOLS_VELMORA_FLOOR_FLOOR_H_
#define VELMORA_TOOLS_VELMORA_FLOOR_FLOOR_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace velmora::floors {

// What became of one tick's datagrams.
struct SendCounts {
  uint64_t sent = 0;
  uint64_t wouldBlock = 0;  // EAGAIN
  uint64_t failed = 0;      // any other error
  SendCounts& operator+=(const SendCounts& o) {
    sent += o.sent;
    wouldBlock += o.wouldBlock;
    failed += o.failed;
    return *this;
  }
};

class Floor {
 public:
  virtual ~Floor() = default;
  // Sends `payload` once to every listener. An error means the floor cannot
  // go on (its counts so far stand).
  virtual base::MaybeError SendTick(std::span<const uint8_t> payload, SendCounts* counts) = 0;
  // How the floor is set up, for the record ("" when there is nothing to say).
  virtual std::string Setup() const { return ""; }
};

struct FloorOptions {
  unsigned ringEntries = 1024;  // uring: submission queue size, and so batch size
  bool fixedFiles = false;      // uring: register the sockets with the ring
  // uring: ask for the setup flags that spare a single-threaded sender work
  // (single issuer, deferred task work); false sets up a ring with none.
  bool tunedSetup = true;
  // sendmmsg, uring-sendmsg: unconnected sockets the listeners are spread
  // over.
  unsigned sendSockets = 1;
};

// The floor named `kind` ("plain", "uring", "sendmmsg" or "uring-sendmsg") sending to
// 127.0.0.1 at `ports`. Fails when its sockets cannot be opened, or, for
// uring, when io_uring is not available here (an old kernel, a seccomp
// profile): the error says which.
base::Result<std::unique_ptr<Floor>> OpenFloor(const std::string& kind, const std::vector<uint16_t>& ports,
                                               const FloorOptions& options);

// Every kind OpenFloor knows, in the order they are usually run.
const std::vector<std::string>& FloorKinds();

}  // namespace velmora::floors

#endif  // VELMORA_TOOLS_VELMORA_FLOOR_FLOOR_H_
