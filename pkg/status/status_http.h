// StatusServer: the status page's HTTP side, on a thread of its own so that
// nothing it does can hold up the event loop. It answers
//
//   /             the status page (text/html)
//   /metrics      the Prometheus text format
//   /status.json  the same state for scripts
//
// to GET and HEAD, with a fresh snapshot for each request; any other method
// gets 405, any other path 404, and nothing is ever read from disk. The HTTP
// parsing is libmicrohttpd's. Every response closes its connection, so that
// a connection carries one request and may live no longer than
// Limits::requestDeadline from accept to its last byte: a client that
// trickles its request in a byte at a time is cut off then, whatever its
// pace. Beyond Limits::maxConnections at once, new connections are closed
// at once or wait to be accepted.
//
// Thread-safety: Start and the destructor from one thread; the snapshot
// source is called on the server's thread and must be safe there.
#ifndef VELMORA_PKG_STATUS_STATUS_HTTP_H_
#define VELMORA_PKG_STATUS_STATUS_HTTP_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"
#include "pkg/server/metrics.h"

namespace velmora::status {

using SnapshotSource = std::function<server::MetricsSnapshot()>;

// One response, before it goes on the wire.
struct StatusResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
};

// The response to `method` on `path` (without its query), taking a snapshot
// from `source` only for the three pages.
StatusResponse RouteStatusRequest(std::string_view method, std::string_view path, const SnapshotSource& source);

class StatusServer {
 public:
  struct Limits {
    unsigned maxConnections = 32;
    std::chrono::milliseconds requestDeadline{10000};
    // Bytes a connection may hold of its request line and headers.
    size_t requestMemory = 16 * 1024;
  };

  // Serves on `listening`, a listening TCP socket that the server owns from
  // then on, until destroyed.
  static base::Result<std::unique_ptr<StatusServer>> Start(base::UniqueFd listening, SnapshotSource source,
                                                           Limits limits);
  static base::Result<std::unique_ptr<StatusServer>> Start(base::UniqueFd listening, SnapshotSource source) {
    return Start(std::move(listening), std::move(source), Limits{});
  }

  // Stops serving and closes every connection and the listening socket.
  ~StatusServer();

  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

 private:
  struct State;
  explicit StatusServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_STATUS_HTTP_H_
