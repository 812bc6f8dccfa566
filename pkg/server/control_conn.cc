#include "pkg/server/control_conn.h"

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <utility>

namespace velmora::server {

asio::awaitable<std::error_code> ControlConn::Write(std::vector<uint8_t> bytes) {
  co_await writeMtx_.Lock();
  co_return co_await WriteRest(std::move(bytes));
}

std::optional<size_t> ControlConn::TryWrite(std::span<const uint8_t> bytes) {
  if (!writeMtx_.TryLock()) return std::nullopt;
  size_t sent = 0;
  while (!writeError_ && sent < bytes.size()) {
    const ssize_t n =
        ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return sent;  // the caller holds the connection and writes the rest
    } else if (errno != EINTR) {
      writeError_ = std::error_code(errno, std::system_category());
    }
  }
  writeMtx_.Unlock();
  return bytes.size();
}

asio::awaitable<std::error_code> ControlConn::WriteRest(std::vector<uint8_t> bytes) {
  // After one failed write the connection is dead, and another write must
  // not reach the socket: Asio polls edge-triggered and, once a write has
  // failed there, waits for the socket to signal again before trying the
  // next one, which a reset socket never does. That write would hang, and
  // with it the writer, the station feeding it and the session behind it.
  std::error_code ec = writeError_;
  if (!ec) {
    auto [write_ec, n] =
        co_await asio::async_write(socket_, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    ec = write_ec;
    writeError_ = ec;
  }
  writeMtx_.Unlock();
  co_return ec;
}

void ControlConn::Close() {
  std::error_code ignored;
  socket_.shutdown(message::ControlSocket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace velmora::server
