// The control listener: opens the server's TCP port (IPv4, all local
// addresses) and starts one client session per accepted connection. Sessions
// run independently and without limit.
//
// Connections whose peer is in `trusted` (see TrustedProxies for who may
// be) are sessions that begin with the balancer's header; all others are
// served as they are.
//
// A failed accept (typically: out of file descriptors) is logged and retried
// after a pause that starts at 5 ms and doubles up to 1 s, reset by the next
// successful accept.
//
// Thread-safety: one listener per server. Every session runs directly on
// `sessionExecutor`, not on a strand, so its io_context must run on one
// thread (see session.h). The registry is shared with every
// session and must outlive them (it lives for the whole process).
#ifndef VELMORA_PKG_SERVER_LISTENER_H_
#define VELMORA_PKG_SERVER_LISTENER_H_

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>

#include "pkg/message/command_reader.h"
#include "pkg/netio/trusted_proxies.h"
#include "pkg/server/channet.h"
#include "pkg/server/server.h"
#include "pkg/server/task_end.h"

namespace velmora::server {

// Listens on `port`; on failure hands "error starting tcp server: ..." to
// errorChannel and ends. Otherwise accepts forever and runs every session
// on `sessionExecutor`, the executor of the server's one io_context: the
// concrete type spares each step of each session a polymorphic dispatch.
asio::awaitable<void> runControlServer(int64_t port, ErrorChannel errorChannel, ChanNet& registry,
                                       netio::TrustedProxies trusted, asio::io_context::executor_type sessionExecutor);

// The completion handler to spawn runControlServer with. Should the listener
// end by an exception, that is reported on standard error and handed to
// errorChannel as "error running tcp server: WHAT" (on `executor`), so that
// the server stops with a message rather than run on accepting no one.
ReportEnd ControlServerEnd(ErrorChannel errorChannel, asio::any_io_executor executor);

// The settings of every accepted connection: small writes go out at once,
// and keep-alive probes start after 15 s of idleness, every 15 s, so that a
// client that vanished without closing is noticed even while its session
// waits without a time limit. Failures are ignored.
void ConfigureControlConnection(message::ControlSocket& socket);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_LISTENER_H_
