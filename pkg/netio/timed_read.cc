/*
 * Implements deadline reads for control connections. ReadSomeBefore either awaits one plain read,
 * or races the read against a steady_timer in a parallel group. It then maps the outcome to
 * log-style texts whose two ends come from ReadEndpoints.
 */
#include "pkg/netio/timed_read.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <tuple>

#include "pkg/base/endpoint.h"
#include "pkg/base/error_text.h"

namespace velmora::netio {

std::string ReadEndpoints(const ControlSocket& socket, const asio::ip::tcp::endpoint& remote) {
  std::error_code ec;
  // The error_code overload keeps a socket that is already closed from throwing while the error
  // text is being built.
  const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  return base::FormatEndpoint(local.address(), local.port()) + "->" +
         base::FormatEndpoint(remote.address(), remote.port());
}

asio::awaitable<base::Result<size_t>> ReadSomeBefore(ControlSocket& socket, asio::mutable_buffer buffer,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     const std::string& endpoints) {
  std::error_code ec;
  size_t n = 0;
  if (!deadline) {
    // as_tuple delivers the error code as a value instead of throwing, so the same mapping below
    // covers both paths.
    std::tie(ec, n) = co_await socket.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
  } else {
    // Whichever finishes first cancels the other. Bytes that raced in just as
    // the timer fired are lost, which is fine: a timed-out session ends.
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // wait_for_one completes when either operation finishes and cancels the other; order[0] is the
    // index of the first to finish, 0 for the read and 1 for the timer.
    auto [order, read_ec, read_n, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket.async_read_some(buffer, asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return base::Error{"read tcp " + endpoints + ": i/o timeout"};
    ec = read_ec;
    n = read_n;
  }
  // EOF is checked before the general case, so a peer's close reads as "EOF", as the reader tests'
  // close cases expect.
  if (ec == asio::error::eof) co_return base::Error{"EOF"};
  if (ec) co_return base::Error{"read tcp " + endpoints + ": " + base::ErrorText(ec)};
  co_return n;
}

}  // namespace velmora::netio
