// Reading a TCP connection with a deadline, and naming its ends in the
// error texts the way the log shows them.
//
// Thread-safety: one read at a time per socket, on the socket's executor.
#ifndef VELMORA_PKG_NETIO_TIMED_READ_H_
#define VELMORA_PKG_NETIO_TIMED_READ_H_

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace velmora::netio {

// A client's control connection. Its executor is the event loop's own,
// not a type-erased one: a pending operation on it (and every idle session
// keeps one) is then half the size, and so is the socket.
using ControlSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// How read errors name the two ends of `socket`: "LOCAL->REMOTE", with
// `remote` as the far end.
std::string ReadEndpoints(const ControlSocket& socket, const asio::ip::tcp::endpoint& remote);

// Reads once into `buffer` and gives the number of bytes read, or an error
// worded the way the log shows read errors, with `endpoints` naming the
// ends: "EOF", "read tcp ENDPOINTS: i/o timeout" when `deadline` passes
// first, or "read tcp ENDPOINTS: " and the system's message. Without a
// deadline it waits as long as it takes.
asio::awaitable<base::Result<size_t>> ReadSomeBefore(ControlSocket& socket, asio::mutable_buffer buffer,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     const std::string& endpoints);

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_TIMED_READ_H_
