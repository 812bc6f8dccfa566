#include "pkg/server/console.h"

namespace velmora::server {

void handleStdin(ErrorChannel, ChanNet&, asio::any_io_executor) {}  // TODO

}  // namespace velmora::server
