#include "pkg/server/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "pkg/base/endpoint.h"
#include "pkg/base/error_text.h"
#include "pkg/server/metrics.h"
#include "pkg/server/output.h"
#include "pkg/server/session.h"

namespace velmora::server {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

constexpr int kDefaultBacklog = 128;
constexpr int kKeepAliveSeconds = 15;
// The pause after a failed accept, doubling from the first to the second.
// Retrying at once would spin a core and flood the log exactly when the
// server is already in trouble.
constexpr milliseconds kFirstAcceptPause{5};
constexpr milliseconds kMaxAcceptPause{1000};

// The system's largest listen backlog.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  if (in >> backlog && backlog > 0) return backlog;
  return kDefaultBacklog;
}

// A listening socket on all local IPv4 addresses at `port`, or the reason
// why not ("listen tcp4 :8000: bind: address already in use").
base::Result<tcp::acceptor> Listen(const asio::any_io_executor& executor, int64_t port) {
  const std::string where = "listen tcp4 :" + std::to_string(port);
  if (port < 0 || port > 65535) return base::Error{where + ": address " + std::to_string(port) + ": invalid port"};
  auto failed = [&](const char* step, const std::error_code& ec) {
    return base::Error{where + ": " + step + ": " + base::ErrorText(ec)};
  };
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return failed("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt", ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(ListenBacklog(), ec);
  if (ec) return failed("listen", ec);
  return base::Result<tcp::acceptor>(std::move(acceptor));
}

// Starts a session on a just-accepted connection. Sessions run straight on
// the executor the connection was accepted on, the io_context's: the server
// has one event loop, so they need no strand.
void StartSession(message::ControlSocket socket, const tcp::endpoint& peer, ChanNet& registry,
                  const netio::TrustedProxies& trusted) {
  ConfigureControlConnection(socket);
  const bool fromBalancer = trusted.Contains(peer.address());
  handleTCPConnection(std::move(socket), peer, registry, fromBalancer);
}

// Connections taken per wake-up before the loop runs anything else: a storm
// of connections is accepted in batches, with no trip through the event
// loop for each, yet sessions already started get to run between batches.
constexpr int kAcceptBatch = 256;

asio::awaitable<void> AcceptForever(tcp::acceptor& acceptor, ChanNet& registry, const netio::TrustedProxies& trusted,
                                    const asio::io_context::executor_type& executor) {
  const tcp::endpoint local = acceptor.local_endpoint();
  const std::string where = "accept tcp " + base::FormatEndpoint(local.address(), local.port());
  asio::steady_timer timer(executor);
  std::error_code ignored;
  acceptor.non_blocking(true, ignored);
  milliseconds pause{0};
  for (;;) {
    tcp::endpoint peer;
    // Each connection's socket runs on `executor`, and so its session.
    auto [ec, socket] =
        co_await acceptor.async_accept(executor, peer, asio::experimental::as_tuple(asio::use_awaitable));
    // Whatever else is already waiting is taken at once, without waiting
    // for the loop to come round again.
    for (int taken = 0; !ec;) {
      pause = milliseconds{0};
      StartSession(std::move(socket), peer, registry, trusted);
      if (++taken == kAcceptBatch) break;
      // Into the same socket object, left closed by the move above.
      acceptor.accept(socket, peer, ec);
      // A connection that went away before we took it is no failure of
      // ours; the next one may be fine.
      while (ec == asio::error::connection_aborted) acceptor.accept(socket, peer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        break;
      }
    }
    if (ec) {
      Metrics().CountAcceptError();
      // Printed without blocking the loop: with standard output stalled, only
      // accepting waits, and every station plays on.
      co_await PrintLine(Format("error accepting connection: %s\n", (where + ": " + base::ErrorText(ec)).c_str()));
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(2 * pause, kMaxAcceptPause);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> HandError(ErrorChannel errorChannel, base::Error error) {
  co_await errorChannel.Send(std::move(error));
}

}  // namespace

ReportEnd ControlServerEnd(ErrorChannel errorChannel, asio::any_io_executor executor) {
  return ReportEnd("control listener", [errorChannel, executor](const std::string& what) {
    base::Error error{"error running tcp server: " + what};
    asio::co_spawn(executor, HandError(errorChannel, std::move(error)), ReportEnd("control listener"));
  });
}

void ConfigureControlConnection(message::ControlSocket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(message::ControlSocket::keep_alive(true), ignored);
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<void> runControlServer(int64_t port, ErrorChannel errorChannel, ChanNet& registry,
                                       netio::TrustedProxies trusted, asio::io_context::executor_type sessionExecutor) {
  base::Result<tcp::acceptor> acceptor = Listen(co_await asio::this_coro::executor, port);
  if (!acceptor) {
    base::Error error{"error starting tcp server: " + acceptor.error().text};
    co_await errorChannel.Send(std::move(error));
    co_return;
  }
  co_await AcceptForever(acceptor.value(), registry, trusted, sessionExecutor);
}

}  // namespace velmora::server
