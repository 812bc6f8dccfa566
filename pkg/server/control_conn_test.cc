#include "pkg/server/control_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace velmora::server {
namespace {

using std::chrono::milliseconds;

// A connection whose client end never reads, with the smallest receive
// buffer the system allows, so that the server end's writes soon block.
class StuckClient : public ::testing::Test {
 protected:
  StuckClient() : client_(io_) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.open(asio::ip::tcp::v4());
    client_.set_option(asio::socket_base::receive_buffer_size(1));
    client_.connect(acceptor.local_endpoint());
    message::ControlSocket server(io_);
    acceptor.accept(server);
    conn_ = std::make_unique<ControlConn>(std::move(server));
  }

  // Writes `bytes` on the connection, recording the outcome in `*out`.
  asio::awaitable<void> WriteInto(std::vector<uint8_t> bytes, std::optional<std::error_code>* out) {
    *out = co_await conn_->Write(std::move(bytes));
  }

  // Resets the client end after `pause`.
  asio::awaitable<void> ResetAfter(milliseconds pause) {
    asio::steady_timer timer(io_, pause);
    co_await timer.async_wait(asio::use_awaitable);
    client_.set_option(asio::socket_base::linger(true, 0));
    client_.close();
  }

  asio::io_context io_;
  asio::ip::tcp::socket client_;
  std::unique_ptr<ControlConn> conn_;
};

// A write blocked on a client that does not read, and a second write queued
// behind it: when the client resets, both must fail. (Asio does not retry a
// write on a socket whose failure it has already seen until the socket
// signals again, which a reset socket never does; the second write used to
// hang there for good, and with it the station feeding it.)
TEST_F(StuckClient, WritesQueuedWhenTheClientResetsFailToo) {
  std::optional<std::error_code> first, second, third;
  const std::vector<uint8_t> big(16 << 20, 'x');  // more than any socket buffer
  asio::co_spawn(io_, WriteInto(big, &first), asio::detached);
  asio::co_spawn(io_, WriteInto({0x01, 0x00}, &second), asio::detached);
  asio::co_spawn(io_, ResetAfter(milliseconds(200)), asio::detached);
  io_.run_for(std::chrono::seconds(20));

  ASSERT_TRUE(first.has_value()) << "the blocked write never ended";
  EXPECT_TRUE(*first);
  ASSERT_TRUE(second.has_value()) << "the queued write never ended";
  EXPECT_EQ(*second, *first);

  // Later writes fail at once, without waiting on the socket.
  io_.restart();
  asio::co_spawn(io_, WriteInto({0x01, 0x00}, &third), asio::detached);
  io_.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *first);
}

}  // namespace
}  // namespace velmora::server
