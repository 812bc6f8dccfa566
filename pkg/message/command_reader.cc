/*
 * Frames the control stream into 3-byte commands and reads the socket only when fewer than 3 bytes
 * are buffered. CommandFramer refills its fixed buffer from fed bytes before each take.
 * CommandReader picks each read's deadline and commits what ReadSome wrote into the framer's free
 * space.
 */
#include "pkg/message/command_reader.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <tuple>

#include "pkg/base/endpoint.h"
#include "pkg/base/error_text.h"

namespace velmora::message {

bool CommandFramer::Feed(std::span<const uint8_t> bytes) {
  // The limit counts bytes already waiting, so after a 600-byte feed a second 600-byte feed is
  // refused whole.
  if (Buffered() + bytes.size() > kCommandBufferSize) return false;
  fed_.insert(fed_.end(), bytes.begin(), bytes.end());
  Refill();
  return true;
}

void CommandFramer::Refill() {
  const size_t n = std::min(fed_.size(), buf_.size() - size_);
  std::copy_n(fed_.begin(), n, buf_.begin() + static_cast<std::ptrdiff_t>(size_));
  fed_.erase(fed_.begin(), fed_.begin() + static_cast<std::ptrdiff_t>(n));
  size_ += n;
}

std::optional<base::Result<Command>> CommandFramer::Next() {
  Refill();
  if (size_ < kCommandSize) return std::nullopt;
  base::Result<Command> command = UnmarshalCommand({buf_.data(), kCommandSize});
  // Shifts the leftover bytes to the front so that Space stays one contiguous tail. With 5 bytes
  // buffered, 2 move down and size_ becomes 2.
  std::memmove(buf_.data(), buf_.data() + kCommandSize, size_ - kCommandSize);
  size_ -= kCommandSize;
  return command;
}

asio::awaitable<base::Result<Command>> CommandReader::ReadCommand(bool expectingHello) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // Buffered bytes mean a command is under way, so it gets the short limit. An expected HELLO uses
  // the header's deadline if one was set. Otherwise the read has no deadline.
  if (framer_.Buffered() > 0) {
    deadline = Clock::now() + kCommandReadTimeout;
  } else if (expectingHello) {
    deadline = helloDeadline_ ? *helloDeadline_ : Clock::now() + kCommandReadTimeout;
  }
  for (;;) {
    if (auto command = framer_.Next()) co_return std::move(*command);
    base::MaybeError err = co_await ReadSome(deadline);
    if (err) co_return *err;
    // Once a read has returned, the command has begun, so every further read for it gets the short
    // limit.
    deadline = Clock::now() + kCommandReadTimeout;
  }
}

asio::awaitable<base::MaybeError> CommandReader::ReadSome(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::span<uint8_t> room = framer_.Space();
  // Worded when the read starts, not kept: a reader lives as long as its
  // connection, and nearly all of that time it reads nothing.
  const std::string endpoints = netio::ReadEndpoints(socket_, remote_);
  base::Result<size_t> n =
      co_await netio::ReadSomeBefore(socket_, asio::buffer(room.data(), room.size()), deadline, endpoints);
  if (!n) co_return n.error();
  framer_.Commit(n.value());
  co_return std::nullopt;
}

}  // namespace velmora::message
