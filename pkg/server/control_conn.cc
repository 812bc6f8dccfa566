#include "pkg/server/control_conn.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velmora::server {

asio::awaitable<std::error_code> ControlConn::Write(std::vector<uint8_t> bytes) {
  co_await writeMtx_.Lock();
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  writeMtx_.Unlock();
  co_return ec;
}

void ControlConn::Close() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace velmora::server
