// The control listener: accepts TCP connections and starts a session for each.
#ifndef VELMORA_PKG_SERVER_LISTENER_H_
#define VELMORA_PKG_SERVER_LISTENER_H_

#include <asio/awaitable.hpp>
#include <cstdint>

#include "pkg/server/channet.h"
#include "pkg/server/server.h"

namespace velmora::server {

// Listens on `port`; on failure hands "error starting tcp server: ..." to
// errorChannel and ends. Otherwise accepts forever.
asio::awaitable<void> runControlServer(int64_t port, ErrorChannel errorChannel, ChanNet& registry);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_LISTENER_H_
