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

  // Closes the socket; pending operations on it complete with an error.
  void Close();

 private:
  message::ControlSocket socket_;
  channel::AsyncMutex writeMtx_;
  std::error_code writeError_;  // the first failed write's; guarded by writeMtx_
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CONTROL_CONN_H_
