#include "pkg/server/control_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// TryWrite writes what the socket takes at once. When that is part, it holds
// the connection: another TryWrite tries nothing, a Write waits, and the
// client reads everything whole and in order once WriteRest has run.
TEST_F(StuckClient, TryWriteHoldsTheConnectionUntilTheRestIsWritten) {
  const std::vector<uint8_t> small = {0x01, 0x02, 0x61, 0x62};
  EXPECT_EQ(conn_->TryWrite(small), small.size()) << "an idle connection takes a short reply at once";

  std::vector<uint8_t> big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::optional<size_t> part = conn_->TryWrite(big);
  ASSERT_TRUE(part.has_value());
  ASSERT_LT(*part, big.size()) << "more than any socket buffer cannot go at once";
  EXPECT_EQ(conn_->TryWrite(small), std::nullopt) << "the connection is held for the rest";

  std::optional<std::error_code> rest, after;
  asio::co_spawn(io_, WriteInto({0xEE}, &after), asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        rest = co_await conn_->WriteRest(std::vector<uint8_t>(big.begin() + static_cast<ptrdiff_t>(*part), big.end()));
      },
      asio::detached);
  std::vector<uint8_t> got(small.size() + big.size() + 1);
  std::optional<std::error_code> read;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] =
            co_await asio::async_read(client_, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
        read = ec;
      },
      asio::detached);
  io_.run_for(std::chrono::seconds(60));

  ASSERT_EQ(read, std::error_code());
  EXPECT_EQ(rest, std::error_code());
  EXPECT_EQ(after, std::error_code());
  std::vector<uint8_t> want = small;
  want.insert(want.end(), big.begin(), big.end());
  want.push_back(0xEE);
  EXPECT_TRUE(got == want) << "the bytes arrived cut up or out of order";
}

}  // namespace
}  // namespace velmora::server
