#include "pkg/server/listener.h"

namespace velmora::server {

asio::awaitable<void> runControlServer(int64_t, ErrorChannel, ChanNet&) { co_return; }  // TODO

}  // namespace velmora::server
