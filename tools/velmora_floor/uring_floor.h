// The io_uring floor (see floor.h), kept apart because it exists only where
// liburing does.
//
// Thread-safety: one thread per Floor.
#ifndef VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_
#define VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_

#include <memory>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "tools/velmora_floor/floor.h"

namespace velmora::floors {

// Sends over `sockets`, each connected to its listener. Fails, saying why,
// where a ring cannot be set up or cannot send.
base::Result<std::unique_ptr<Floor>> OpenUringFloor(std::vector<base::UniqueFd> sockets, const FloorOptions& options);

}  // namespace velmora::floors

#endif  // VELMORA_TOOLS_VELMORA_FLOOR_URING_FLOOR_H_
