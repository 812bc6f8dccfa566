/*
 * Tests the status HTTP side at two levels. RouteStatusRequest is checked against a table of
 * methods and paths, with a count of how often the snapshot source runs. StatusServerTest starts a
 * real server on a loopback port the system chooses. Its source counts its calls and reports
 * sessionsStarted as 42. The tests drive it through the test HTTP client: each page once, a
 * request that trickles in, and connections beyond the cap.
 */
#include "pkg/status/status_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/status/status_address.h"
#include "tests/support/http_client.h"

namespace velmora::status {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::HttpGet;
using testing::HttpReply;
using testing::HttpRequest;
using Clock = std::chrono::steady_clock;

TEST(RouteStatusRequestTest, Table) {
  const struct {
    const char* method;
    const char* path;
    unsigned status;
    const char* contentType;
    // True only for the three pages; a 404 or a 405 must be answered without reading any figures.
    bool snapshot;  // whether the figures were read
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", true},
      {"HEAD", "/", 200, "text/html; charset=utf-8", true},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", true},
      {"GET", "/status.json", 200, "application/json", true},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", false},
      {"GET", "/../etc/passwd", 404, "text/plain; charset=utf-8", false},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", false},
      {"GET", "", 404, "text/plain; charset=utf-8", false},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", false},
      {"PUT", "/", 405, "text/plain; charset=utf-8", false},
      {"get", "/", 405, "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    int snapshots = 0;
    // A fresh counter for each case, captured by reference, so it counts only the snapshots this
    // one routing took.
    const StatusResponse r = RouteStatusRequest(c.method, c.path, [&] {
      ++snapshots;
      return server::MetricsSnapshot{};
    });
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(snapshots, c.snapshot ? 1 : 0);
    bool noStore = false, allow = false;
    for (const auto& [name, value] : r.headers) {
      // The headers are a list of pairs, so they are scanned: every response must carry no-store,
      // and only a 405 may carry Allow.
      noStore |= name == "Cache-Control" && value == "no-store";
      allow |= name == "Allow" && value == "GET, HEAD";
    }
    EXPECT_TRUE(noStore);
    EXPECT_EQ(allow, c.status == 405);
  }
}

// A StatusServer on a port of the system's choosing.
class StatusServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port, and getsockname tells the test which one before the
  // socket moves into the server.
  void Start(StatusServer::Limits limits) {
    base::Result<base::UniqueFd> listening = ListenStatus({asio::ip::make_address_v4("127.0.0.1"), 0});
    ASSERT_TRUE(listening) << listening.error().text;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listening.value().get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    auto started = StatusServer::Start(
        std::move(listening.value()),
        [this] {
          // Runs on the server's thread, which is why the counter is atomic.
          ++snapshots;
          server::MetricsSnapshot m;
          m.sessionsStarted = 42;
          return m;
        },
        limits);
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(started.value());
  }

  uint16_t port = 0;
  std::atomic<int> snapshots{0};
  std::unique_ptr<StatusServer> server;
};

TEST_F(StatusServerTest, ServesEachPageOncePerConnectionAndStopsCleanly) {
  Start({});
  // The query is not part of the URL the router sees, so this still reaches /metrics.
  const HttpReply metrics = HttpGet(port, "/metrics?ignored=1");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.Header("Connection"), "close");
  EXPECT_TRUE(metrics.closed);
  // The source's 42 must appear as the sessions-started counter; the newlines on both sides keep a
  // longer number such as 420 from matching.
  EXPECT_NE(metrics.body.find("\nvelmora_sessions_started_total 42\n"), std::string::npos) << metrics.body;

  const HttpReply head = HttpRequest(port, "HEAD", "/status.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD gets no body but the length a GET would have, so the header is not "0".
  EXPECT_NE(head.Header("Content-Length"), "0");

  const HttpReply page = HttpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(HttpGet(port, "/nowhere").status, 404);
  EXPECT_EQ(HttpRequest(port, "DELETE", "/").status, 405);
  // Three snapshots: /metrics, the HEAD of /status.json and /; the 404 and the 405 read none.
  EXPECT_EQ(snapshots.load(), 3);

  // Stopping closes the listening socket: the port is free again.
  server.reset();
  // Binding the same port again works only once the daemon has closed its listening socket.
  EXPECT_TRUE(ListenStatus({asio::ip::make_address_v4("127.0.0.1"), port}));
}

// A request that trickles in is cut off at the deadline, however steadily
// its bytes come; meanwhile others are served.
TEST_F(StatusServerTest, TrickledRequestIsCutOffAtTheDeadline) {
  StatusServer::Limits limits;
  limits.requestDeadline = 1500ms;
  Start(limits);
  std::atomic<bool> cut{false};
  double after = 0;
  // Sends one byte every 100 ms and checks between bytes whether the server has closed; the
  // headers never end, so only a cut can stop it early.
  std::thread trickler([&] {
    base::UniqueFd fd = testing::ConnectTcp(port);
    // 16 + 17 + 8 + 100 = 141 bytes; at 10 a second that takes about 14 s, well past the 1.5 s
    // deadline and the 8 s bound below.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'x');
    const auto start = Clock::now();
    for (char c : request) {
      if (::send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
      char b;
      // recv returning 0 means the server ended the stream; with MSG_DONTWAIT, -1 means only that
      // nothing has arrived yet.
      if (::recv(fd.get(), &b, 1, MSG_DONTWAIT) == 0) break;  // closed
    }
    after = std::chrono::duration<double>(Clock::now() - start).count();
    cut = true;
  });
  // Gives the trickler time to connect and be mid-request, so the next GET shows that others are
  // served meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HttpGet(port, "/metrics").status, 200) << "served while the slow one trickles";
  trickler.join();
  // Close to the 1.5 s deadline, with 0.1 s of slack because the server's clock started at accept,
  // a little before start.
  EXPECT_GE(after, 1.4);
  EXPECT_LT(after, 8.0) << "never cut: the whole request went out at 10 bytes a second";
  // Only the /metrics GET took a snapshot, so the trickled request was never routed.
  EXPECT_EQ(snapshots.load(), 1) << "the slow request was never answered";
}

// Beyond the cap, connections wait or are turned away; none is served past
// it, and once the slots are free again everything is.
TEST_F(StatusServerTest, ConnectionsBeyondTheCapWaitOrAreTurnedAway) {
  StatusServer::Limits limits;
  limits.maxConnections = 2;
  limits.requestDeadline = 1500ms;
  Start(limits);
  // Two silent connections fill both slots and keep them until they are closed or cut at the 1.5 s
  // deadline.
  base::UniqueFd idle1 = testing::ConnectTcp(port), idle2 = testing::ConnectTcp(port);
  std::this_thread::sleep_for(300ms);  // both taken
  const auto start = Clock::now();
  const HttpReply third = HttpGet(port, "/metrics", 10s);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  // A third connection either waits to be accepted or is closed, and both outcomes pass. If it is
  // served, that must be after about 1.5 s minus the 0.3 s sleep, roughly 1.2 s, so at least 0.9
  // s.
  if (third.status == 200) {
    EXPECT_GE(waited, 0.9) << "served before a slot was free";
  } else {
    EXPECT_TRUE(third.closed) << "neither served nor turned away";
  }
  // Closing both idle connections frees their slots, and after a pause a fresh request must be
  // served.
  idle1.reset();
  idle2.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HttpGet(port, "/metrics").status, 200);
}

}  // namespace
}  // namespace velmora::status
