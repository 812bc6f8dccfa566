#include "pkg/server/broadcaster.h"

namespace velmora::server {

asio::awaitable<void> runBroadcastServer(UniqueFd, RequestChannel, ChanNet&) { co_return; }  // TODO

}  // namespace velmora::server
