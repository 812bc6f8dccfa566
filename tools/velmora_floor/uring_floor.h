// The io_uring floors (see floor.h).
//
// Thread-safety: one thread per Floor.
#ifndef VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_
#define VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_

#include <netinet/in.h>

#include <memory>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "tools/velmora_floor/floor.h"

namespace velmora::floors {

// Sends over `sockets`, each connected to its listener (IORING_OP_SEND).
// Fails, saying why, where a ring cannot be set up or cannot send.
base::Result<std::unique_ptr<Floor>> OpenUringFloor(std::vector<base::UniqueFd> sockets, const FloorOptions& options);

// Sends over the unconnected `sockets`, a destination per entry
// (IORING_OP_SENDMSG), socket g to the g-th contiguous group of
// destinations.
base::Result<std::unique_ptr<Floor>> OpenUringSendmsgFloor(std::vector<base::UniqueFd> sockets,
                                                           std::vector<sockaddr_in> destinations,
                                                           const FloorOptions& options);

// The same, IORING_OP_SEND with a destination per entry, as sendto(2)
// takes it; fails on kernels whose io_uring refuses that.
base::Result<std::unique_ptr<Floor>> OpenUringSendtoFloor(std::vector<base::UniqueFd> sockets,
                                                          std::vector<sockaddr_in> destinations,
                                                          const FloorOptions& options);

}  // namespace velmora::floors

#endif  // VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_
