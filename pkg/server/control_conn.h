// ControlConn: one client's TCP control connection, shared by its session
// (which reads commands and writes replies) and its forwarder (which writes
// announcements). Every reply goes out whole, and writes of the two tasks
// never interleave: a Write waits for the one in progress, so nothing queues
// beyond one write per task.
//
// Thread-safety: none of its own. The session and its forwarder must run on
// one executor that never runs two of its handlers at once; Write may be
// called by both, reads only by the session.
#ifndef VELMORA_PKG_SERVER_CONTROL_CONN_H_
#define VELMORA_PKG_SERVER_CONTROL_CONN_H_

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "pkg/channel/async_mutex.h"
#include "pkg/message/command_reader.h"

namespace velmora::server {

class ControlConn {
 public:
  explicit ControlConn(message::ControlSocket socket) : socket_(std::move(socket)) {}

  message::ControlSocket& socket() { return socket_; }

  // Writes all of `bytes`, after any write already in progress. Writes have
  // no time limit. Never raises SIGPIPE. Once a write has failed, every
  // later one fails at once with the same error.
  asio::awaitable<std::error_code> Write(std::vector<uint8_t> bytes);

  // Writes `bytes` without waiting and without allocating, for a writer
  // that may have to write to every listener at once: if no write is in
  // progress, as much as the socket takes now. Returns how many bytes went,
  // or nullopt when a write was in progress and nothing was tried. When
  // only part went, the caller holds the connection: it must finish with
  // WriteRest, and other writes wait for it meanwhile. Once a write has
  // failed, the bytes are dropped and count as gone, as Write drops them.
  std::optional<size_t> TryWrite(std::span<const uint8_t> bytes);

  // Writes `rest`, what a TryWrite left, then lets other writes go on.
  asio::awaitable<std::error_code> WriteRest(std::vector<uint8_t> rest);

  // Closes the socket; pending operations on it complete with an error.
  void Close();

 private:
  message::ControlSocket socket_;
  channel::AsyncMutex writeMtx_;
  std::error_code writeError_;  // the first failed write's; guarded by writeMtx_
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CONTROL_CONN_H_
