/*
 * Turns standard input into lines for a coroutine. Fill reads one chunk, awaiting it on the event
 * loop when the descriptor could be registered and with a plain read otherwise. NextLine splits
 * pending_ at line feeds and calls Fill only when no whole line is buffered.
 */
#include "tools/velmora_client/line_source.h"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace velmora::client {

LineSource::LineSource(asio::io_context& io) : watched_(io) {
  // A duplicate, so closing it when the source is destroyed leaves descriptor 0 open.
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) {
    // With no descriptor, NextLine goes straight to end of input.
    ended_ = true;
    return;
  }
  // On success watched_ owns the descriptor; otherwise plain_ does.
  std::error_code ec;
  watched_.assign(fd, ec);
  // Assigning fails for descriptors the reactor cannot poll, such as regular files.
  if (ec) plain_ = base::UniqueFd(fd);
}

asio::awaitable<bool> LineSource::Fill() {
  char buf[4096];
  if (watched_.is_open()) {
    auto [ec, n] =
        co_await watched_.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    pending_.append(buf, n);
    co_return true;
  }
  for (;;) {
    ssize_t n = ::read(plain_.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried, not taken as end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    pending_.append(buf, static_cast<size_t>(n));
    co_return true;
  }
}

asio::awaitable<std::optional<std::string>> LineSource::NextLine() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      co_return line;
    }
    bool filled = false;
    if (!ended_) filled = co_await Fill();
    if (!filled) {
      ended_ = true;
      if (pending_.empty()) co_return std::nullopt;
      // The unterminated tail comes back once; ended_ then keeps Fill from running again, so the
      // next call returns nullopt.
      co_return std::exchange(pending_, std::string());
    }
  }
}

}  // namespace velmora::client
