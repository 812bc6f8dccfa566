#include "pkg/message/util.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <tuple>

namespace velmora::message {
namespace {

// The system's message for `ec` with its first letter in lower case, the way
// log lines show it ("connection reset by peer").
std::string SystemText(std::error_code ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

CommandReader::CommandReader(asio::ip::tcp::socket& socket) : socket_(socket) {
  // Taken now: once the peer has reset the connection its address can no
  // longer be asked for, but the error text still has to name it.
  std::error_code ec;
  auto local = socket_.local_endpoint(ec);
  auto remote = socket_.remote_endpoint(ec);
  endpoints_ = FormatEndpoint(local) + "->" + FormatEndpoint(remote);
}

std::optional<Result<Command>> CommandFramer::Next() {
  if (size_ < kCommandSize) return std::nullopt;
  Result<Command> command = UnmarshalCommand({buf_.data(), kCommandSize});
  std::memmove(buf_.data(), buf_.data() + kCommandSize, size_ - kCommandSize);
  size_ -= kCommandSize;
  return command;
}

asio::awaitable<Result<Command>> CommandReader::ReadCommand(bool expectingHello) {
  bool limited = expectingHello || framer_.Buffered() > 0;
  for (;;) {
    if (auto command = framer_.Next()) co_return std::move(*command);
    // Named first: g++ 12 miscompiles a co_await inside an if condition
    // whose branch co_returns.
    MaybeError err = co_await ReadSome(limited);
    if (err) co_return *err;
    limited = true;
  }
}

asio::awaitable<MaybeError> CommandReader::ReadSome(bool limited) {
  std::span<uint8_t> room = framer_.Space();
  auto space = asio::buffer(room.data(), room.size());
  std::error_code ec;
  size_t n = 0;
  if (!limited) {
    std::tie(ec, n) = co_await socket_.async_read_some(space, asio::experimental::as_tuple(asio::use_awaitable));
  } else {
    // Whichever finishes first cancels the other. Bytes that raced in just as
    // the timer fired are lost, which is fine: a timed-out session ends.
    asio::steady_timer timer(co_await asio::this_coro::executor, kCommandReadTimeout);
    auto [order, read_ec, read_n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_read_some(space, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return Error{"read tcp " + endpoints_ + ": i/o timeout"};
    ec = read_ec;
    n = read_n;
  }
  if (ec) co_return Error{ReadError(ec)};
  framer_.Commit(n);
  co_return std::nullopt;
}

std::string CommandReader::ReadError(std::error_code ec) const {
  if (ec == asio::error::eof) return "EOF";
  return "read tcp " + endpoints_ + ": " + SystemText(ec);
}

}  // namespace velmora::message
