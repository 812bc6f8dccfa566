// Drainer: a child process that owns the receiving end of every listener and
// reads whatever arrives, through epoll, as a load generator does. Its
// sockets are set up as the load generator's are (bound to loopback's
// address, a 1 MiB receive buffer, arrivals stamped by the kernel), so sends
// pay for the same delivery, and for waking a reader that waits on them, as
// the server's sends do.
//
// The child opens `receivers` UDP sockets on loopback, optionally moves to
// one CPU, and drains them until the Drainer is destroyed (or its parent
// dies). The parent learns their ports and, between runs, how many datagrams
// have arrived in all.
//
// Thread-safety: one owning thread. Fork it while the process has a single
// thread: the child carries on with the parent's memory.
#ifndef VELMORA_TOOLS_VELMORA_FLOOR_DRAINER_H_
#define VELMORA_TOOLS_VELMORA_FLOOR_DRAINER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace velmora::floors {

class Drainer {
 public:
  // Forks the child; `cpu` < 0 leaves it where the scheduler puts it.
  static base::Result<std::unique_ptr<Drainer>> Start(int receivers, int cpu);

  // Only Start can make the key.
  class Key {
    friend class Drainer;
    Key() = default;
  };
  Drainer(Key, pid_t pid, base::UniqueFd control, std::vector<uint16_t> ports)
      : pid_(pid), control_(std::move(control)), ports_(std::move(ports)) {}

  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  // Ends the child and waits for it.
  ~Drainer();

  // The receivers' UDP ports on 127.0.0.1, one per listener.
  const std::vector<uint16_t>& ports() const { return ports_; }

  // Datagrams received so far, counted once everything sent before the call
  // has been read (the child reads until its sockets stay quiet for a while).
  base::Result<uint64_t> Received();

 private:
  pid_t pid_;
  base::UniqueFd control_;
  std::vector<uint16_t> ports_;
};

}  // namespace velmora::floors

#endif  // VELMORA_TOOLS_VELMORA_FLOOR_DRAINER_H_
