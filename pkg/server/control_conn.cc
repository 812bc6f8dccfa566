#include "pkg/server/control_conn.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velmora::server {

asio::awaitable<std::error_code> ControlConn::Write(std::vector<uint8_t> bytes) {
  co_await writeMtx_.Lock();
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
