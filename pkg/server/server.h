// The server's bootstrap and the names every task shares.
//
// RunServer turns the file patterns into stations and runs every task on one
// event loop, on the calling thread, until one value arrives on the
// ErrorChannel.
#ifndef VELMORA_PKG_SERVER_SERVER_H_
#define VELMORA_PKG_SERVER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/channel/channel.h"
#include "pkg/netio/trusted_proxies.h"

namespace velmora::server {

// Carries the one value that stops the server: an error, or none (the
// operator's "q").
using ErrorChannel = channel::Channel<base::MaybeError>;

// Station numbers are signed 16-bit, so at most this many stations exist.
inline constexpr size_t kMaxStations = 32768;

// Runs the server until it stops; returns the process exit status: 1 after
// an error (printed), 0 after the operator's "q". Called once per process.
// The stop never waits on standard output for longer than kStopGrace: the log
// lines it has not taken by then are dropped.
//
// Once the server has started, RunServer leaves its tasks, the registry and
// the io_context alive when it returns, and the caller must end the process
// with _exit(status) without running destructors or exit handlers. Errors
// found before anything runs (too many stations, a file that will not open)
// are returned after a normal cleanup.
//
// Connections from `trusted` load balancers begin with a header naming the
// client (see TrustedProxies); by default nobody is trusted.
//
// Every station's figures are added to Metrics() as it is registered. With
// `statusPage` (a status page reads Metrics()), the event loop also keeps
// fresh, once a second, the figures that only its own thread can see.
int RunServer(int64_t port, const std::vector<std::string>& patterns, const netio::TrustedProxies& trusted = {},
              bool statusPage = false);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_SERVER_H_
