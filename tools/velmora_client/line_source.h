// LineSource: standard input as a sequence of lines for a coroutine.
//
// A terminal or pipe is watched by the event loop, so waiting for a line
// blocks nothing else. A regular file (or /dev/null) cannot be watched that
// way, but reading it never waits either, so it is simply read directly.
//
// Thread-safety: none; one reader, on the io_context it was made with.
#ifndef VELMORA_TOOLS_VELMORA_CLIENT_LINE_SOURCE_H_
#define VELMORA_TOOLS_VELMORA_CLIENT_LINE_SOURCE_H_

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>

#include "pkg/base/unique_fd.h"

namespace velmora::client {

class LineSource {
 public:
  // Reads from a duplicate of standard input.
  explicit LineSource(asio::io_context& io);

  // The next line without its line feed; nullopt at the end of input or on a
  // read error. A last line without a line feed still counts.
  asio::awaitable<std::optional<std::string>> NextLine();

 private:
  // Reads once into pending_; false at end of input.
  asio::awaitable<bool> Fill();

  asio::posix::stream_descriptor watched_;  // set when the input can be polled
  base::UniqueFd plain_;                    // set otherwise
  std::string pending_;
  bool ended_ = false;
};

}  // namespace velmora::client

#endif  // VELMORA_TOOLS_VELMORA_CLIENT_LINE_SOURCE_H_
