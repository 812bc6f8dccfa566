// How the deadline is kept. libmicrohttpd's own time-out counts only
// silence, so a client sending a byte a second would hold its connection
// for as long as it liked. The library runs here in its "external" mode,
// driven by a thread of ours that waits for at most kPollMillis at a time;
// between two waits that thread shuts down the socket of every connection
// past its deadline. The library then reads the end of the stream and
// closes the connection as it closes any other. Every callback of the
// library runs on that same thread, so the table of open connections needs
// no lock.
#include "pkg/status/status_http.h"

#include <microhttpd.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pkg/status/build_info.h"
#include "pkg/status/exposition.h"
#include "pkg/status/status_json.h"
#include "pkg/status/status_page.h"

namespace velmora::status {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kPollMillis = 200;

StatusResponse Text(unsigned status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), {}};
}

StatusResponse Page(std::string_view contentType, std::string body) {
  return {200, std::string(contentType), std::move(body), {}};
}

struct DaemonStop {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};

}  // namespace

// Every response says that it must not be cached or sniffed; the page also
// forbids anything but its own inline style, so that a song name that got
// past the escaping still could not run or fetch anything.
StatusResponse RouteStatusRequest(std::string_view method, std::string_view path, const SnapshotSource& source) {
  StatusResponse r;
  if (method != "GET" && method != "HEAD") {
    r = Text(405, "method not allowed: only GET and HEAD\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
  } else if (path == "/metrics") {
    r = Page(kExpositionContentType, WriteExposition(source(), CurrentBuild()));
  } else if (path == "/status.json") {
    r = Page("application/json", WriteStatusJson(source(), CurrentBuild()));
  } else if (path == "/") {
    r = Page("text/html; charset=utf-8", WriteStatusPage(source(), CurrentBuild()));
    r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  } else {
    r = Text(404, "not found\n");
  }
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

struct StatusServer::State {
  struct Open {
    int fd = -1;
    Clock::time_point deadline;
    bool cut = false;
  };

  SnapshotSource source;
  Limits limits;
  std::unique_ptr<MHD_Daemon, DaemonStop> daemon;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::unordered_map<MHD_Connection*, Open> open;  // the server's thread only

  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize,
                           void** requestContext) {
    // A request with a body is answered before its body is read; the library
    // then drops the body and the connection.
    static char answered;
    if (*requestContext == &answered) {
      *uploadSize = 0;
      return MHD_YES;
    }
    *requestContext = &answered;
    const StatusResponse r = RouteStatusRequest(method, url, static_cast<State*>(cls)->source);
    MHD_Response* response =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    // One request per connection: see the deadline above.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, r.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  static void Notify(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                     MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(cls);
    if (code != MHD_CONNECTION_NOTIFY_STARTED) {
      state->open.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state->open[connection] = Open{info ? info->connect_fd : -1, Clock::now() + state->limits.requestDeadline};
  }

  void CutOverdue() {
    const Clock::time_point now = Clock::now();
    for (auto& [connection, o] : open) {
      if (o.cut || o.fd < 0 || now < o.deadline) continue;
      ::shutdown(o.fd, SHUT_RDWR);
      o.cut = true;
    }
  }

  void Run() {
    ::pthread_setname_np(::pthread_self(), "velmora-status");
    while (!stopping.load(std::memory_order_relaxed)) {
      MHD_run_wait(daemon.get(), kPollMillis);
      CutOverdue();
    }
  }
};

StatusServer::StatusServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusServer::~StatusServer() {
  state_->stopping = true;
  state_->thread.join();
  state_->daemon.reset();
}

base::Result<std::unique_ptr<StatusServer>> StatusServer::Start(base::UniqueFd listening, SnapshotSource source,
                                                                Limits limits) {
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->limits = limits;
  // The library's own time-out, for silence, backs up the deadline.
  const auto idleSeconds =
      static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(limits.requestDeadline).count());
  // Epoll, because select() cannot watch descriptors past 1024 and a busy
  // server holds thousands. No error log: standard output is the server's
  // log, and a client's bad request is no error of the server's.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL, 0, nullptr, nullptr, &State::Answer, state.get(), MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(listening.get()), MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestMemory,
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION, &State::Notify, state.get(), MHD_OPTION_END);
  if (daemon == nullptr) return base::Error{"the HTTP server could not be started"};
  // The daemon owns the listening socket from here on and closes it when it
  // stops.
  static_cast<void>(listening.release());
  state->daemon.reset(daemon);
  State* running = state.get();
  try {
    state->thread = std::thread([running] { running->Run(); });
  } catch (const std::system_error& e) {
    return base::Error{std::string("the status page's thread could not be started: ") + e.what()};
  }
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(state)));
}

}  // namespace velmora::status
