// Station broadcaster and reader: per station, a paced file reader and a
// broadcaster that fans each chunk out to the station's listeners.
#ifndef VELMORA_PKG_SERVER_BROADCASTER_H_
#define VELMORA_PKG_SERVER_BROADCASTER_H_

#include <asio/awaitable.hpp>

#include "pkg/server/channet.h"
#include "pkg/server/unique_fd.h"

namespace velmora::server {

// Runs forever: serves `requestChannel` and fans chunks out to listeners.
asio::awaitable<void> runBroadcastServer(UniqueFd file, RequestChannel requestChannel, ChanNet& registry);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_BROADCASTER_H_
