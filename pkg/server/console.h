// The operator console: reads commands from standard input on a thread of its
// own (standard input may be a regular file, which epoll cannot watch) and
// reaches the coroutine world by posting to the io_context.
#ifndef VELMORA_PKG_SERVER_CONSOLE_H_
#define VELMORA_PKG_SERVER_CONSOLE_H_

#include <asio/any_io_executor.hpp>

#include "pkg/server/channet.h"
#include "pkg/server/server.h"

namespace velmora::server {

// Starts the console thread. It runs until standard input ends.
void handleStdin(ErrorChannel errorChannel, ChanNet& registry, asio::any_io_executor executor);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CONSOLE_H_
