// CommandReader: reads commands off one client's TCP control connection.
//
// The control stream is a byte stream, so the reader frames it itself: each
// command is exactly the next 3 bytes, however the network happened to split
// or join them. Bytes that arrive beyond one command stay buffered in the
// reader for the next ReadCommand, which is why there is one reader per
// connection and it lives as long as the connection's session.
//
// Time limits: with `expectingHello` the first read must deliver within
// kCommandReadTimeout, so a client that connects and says nothing is dropped
// quickly. Once a command has begun to arrive (buffered bytes count), every
// further read must deliver within kCommandReadTimeout of being started. The
// first read of any later command waits without limit: a tuned client may
// stay silent for hours.
//
// A connection forwarded by a load balancer starts with the balancer's header,
// which is read before the reader takes over: Feed hands the reader the bytes
// read beyond the header, and SetHelloDeadline makes the header share the
// first command's kCommandReadTimeout instead of adding its own.
//
// Thread-safety: one ReadCommand at a time, from the task that owns the
// connection's reads. The socket must outlive the reader.
#ifndef VELMORA_PKG_MESSAGE_COMMAND_READER_H_
#define VELMORA_PKG_MESSAGE_COMMAND_READER_H_

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/message/command.h"
#include "pkg/netio/timed_read.h"

namespace velmora::message {

using netio::ControlSocket;

// How long one read may take once a command is due or under way.
inline constexpr std::chrono::milliseconds kCommandReadTimeout{100};

// Bytes a CommandReader takes at most through Feed.
inline constexpr size_t kCommandBufferSize = 1024;

// CommandFramer: the socket-free half of CommandReader. Bytes go in as they
// were read, in whatever sizes; whole commands come out in order, and bytes
// beyond the last whole command stay buffered for the next one.
//
// Thread-safety: none; owned by one reader.
class CommandFramer {
 public:
  // Free room at the end of the buffer to read into; never empty while
  // fewer than 3 bytes are buffered.
  std::span<uint8_t> Space() { return {buf_.data() + size_, buf_.size() - size_}; }

  // Counts `n` bytes just written into Space() as received.
  void Commit(size_t n) { size_ += n; }

  // Takes `bytes` as received, ahead of anything read later; false, and
  // nothing kept, if more than kCommandBufferSize bytes would be waiting.
  bool Feed(std::span<const uint8_t> bytes);

  // Bytes received and not yet taken as commands.
  size_t Buffered() const { return size_ + fed_.size(); }

  // Takes the next 3 bytes as a command (or UnmarshalCommand's error for
  // bytes that are not one); nullopt while fewer than 3 are buffered.
  std::optional<base::Result<Command>> Next();

 private:
  // Moves fed bytes into buf_ as far as they fit.
  void Refill();

  // Room for a few commands per read. A tuned session keeps it for as long
  // as it lives, so it stays small: a larger one would only save read calls
  // for clients that send many commands at once.
  std::array<uint8_t, 48> buf_{};
  size_t size_ = 0;
  // Fed bytes that did not fit in buf_ yet. Reads happen only once Next has
  // found fewer than a command's bytes, when this is empty, so bytes keep
  // their order.
  std::vector<uint8_t> fed_;
};

class CommandReader {
 public:
  // Reads `socket`, naming its own end and `remote` in error texts. The
  // remote end is given, not asked of the socket: a peer that has reset the
  // connection can no longer be asked for, and behind a load balancer the
  // far end to name is the client its header named. Both must outlive the
  // reader; `remote` is read at each read, so it may change in between.
  CommandReader(ControlSocket& socket, const asio::ip::tcp::endpoint& remote) : socket_(socket), remote_(remote) {}

  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  // The next command, or an error: "EOF" when the peer closed the stream,
  // "read tcp LOCAL->REMOTE: i/o timeout" when a time limit passed, "read tcp
  // LOCAL->REMOTE: " and the system's message for any other read failure, or
  // UnmarshalCommand's error for 3 bytes that are not a command.
  asio::awaitable<base::Result<Command>> ReadCommand(bool expectingHello);

  // Bytes read from the connection before the reader took over; they come
  // before anything read from the socket. False, and nothing kept, if more
  // than kCommandBufferSize bytes would be buffered.
  bool Feed(std::span<const uint8_t> bytes) { return framer_.Feed(bytes); }

  // Bytes received and not yet taken as commands.
  size_t Buffered() const { return framer_.Buffered(); }

  // The first read of the expected HELLO, when nothing of it is buffered
  // yet, must deliver by `deadline` rather than within kCommandReadTimeout.
  void SetHelloDeadline(std::chrono::steady_clock::time_point deadline) { helloDeadline_ = deadline; }

 private:
  // Reads once, appending to the buffer; with a deadline, gives up then.
  asio::awaitable<base::MaybeError> ReadSome(std::optional<std::chrono::steady_clock::time_point> deadline);

  ControlSocket& socket_;
  const asio::ip::tcp::endpoint& remote_;
  std::optional<std::chrono::steady_clock::time_point> helloDeadline_;
  CommandFramer framer_;
};

}  // namespace velmora::message

#endif  // VELMORA_PKG_MESSAGE_COMMAND_READER_H_
