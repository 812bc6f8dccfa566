// Hostile HTTP clients against the real server's status page, one row per
// behaviour. Each must end in a clean HTTP error or the connection being
// closed (the page's time limits), while a listener tuned to a station keeps
// its full pace and, after each row, the server is back to the descriptors
// it held before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/hostile_rows.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Chunks in the station file. SetUp passes this count and seed 0 to both the file and the
// SteadyListener, so the two must change together.
constexpr int kChunks = 40;
// The page's limit on a connection's life, and room for a busy machine.
constexpr double kDeadlineSeconds = 10;
// How long any one exchange may wait: four times the page's limit. A server that overruns its
// limit is then caught by the time checks below rather than cut off here.
constexpr seconds kPatience{40};

// Whether a reply is a clean refusal: an HTTP error, or a connection closed
// without a word.
bool CleanRefusal(const HttpReply& r) { return r.closed && (r.status == 0 || r.status >= 400); }

// The row's report: "still open" when the wait ran out before a close, "closed" when the server
// closed without a status line, else the status number, such as "400".
std::string Outcome(const HttpReply& r) {
  if (!r.closed) return "still open";
  return r.status == 0 ? "closed" : std::to_string(r.status);
}

// One server with its status page on a second port, and a listener tuned to station 0. The
// descriptor count is taken once everything is idle, and each row is compared against it.
class StatusHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("steady.bin", StationFile(kChunks, 0));
    ServerOptions options;
    options.args = {std::to_string(port_), "steady.bin"};
    options.workdir = dir_.path();
    options.env.push_back("VELMORA_STATUS_ADDR=127.0.0.1:" + std::to_string(statusPort_));
    server_ = std::make_unique<ServerProcess>(std::move(options));
    ASSERT_TRUE(ConnectTcp(port_).valid());
    steady_ = std::make_unique<SteadyListener>(port_, 0, kChunks, 0);
    ASSERT_TRUE(steady_->ok());
    // The page must serve before any row runs, so that a later failure cannot just be a page that
    // never started.
    ASSERT_EQ(HttpGet(statusPort_, "/metrics").status, 200);
    // Gives the server time to close the /metrics connection it just served, so that connection is
    // not in the baseline.
    std::this_thread::sleep_for(milliseconds(300));
    baseline_fds_ = OpenDescriptors(server_->pid());
  }

  // The rows; each returns its outcome.
  std::string MalformedRequestLines();
  std::string HugeHeader();
  std::string OneByteASecond();
  std::string FiveHundredAtOnce();
  std::string Post();
  std::string DotDotPaths();

  const uint16_t port_ = FreeTcpPort();
  const uint16_t statusPort_ = FreeTcpPort();
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<SteadyListener> steady_;
  int baseline_fds_ = 0;
};

// Each request goes over its own connection, must be refused cleanly within the limit plus 5 s,
// and adds its outcome to a comma-joined list in request order.
std::string StatusHostileTest::MalformedRequestLines() {
  // The last two requests are built with explicit lengths so that their NUL bytes are kept; a C
  // string would end at the first one.
  const std::string requests[] = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /metrics HTTP/1.1\r\n\r\n",                              // HTTP/1.1 without Host
      std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),  // the start of a TLS handshake
      std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
  };
  std::string out;
  for (const std::string& request : requests) {
    const auto start = Clock::now();
    const HttpReply r = HttpExchange(statusPort_, request, kPatience);
    // PrintToString escapes the non-printable bytes so the failure message shows them.
    EXPECT_TRUE(CleanRefusal(r)) << ::testing::PrintToString(request) << ": " << r.head;
    EXPECT_LT(SecondsSince(start), kDeadlineSeconds + 5) << ::testing::PrintToString(request);
    out += (out.empty() ? "" : ", ") + Outcome(r);
  }
  return out;
}

// 1 << 20 gives a 1,048,576-byte header value, sent in one exchange; the server must refuse it
// within the usual bound.
std::string StatusHostileTest::HugeHeader() {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(1 << 20, 'h') + "\r\n\r\n";
  const auto start = Clock::now();
  const HttpReply r = HttpExchange(statusPort_, request, kPatience);
  EXPECT_TRUE(CleanRefusal(r)) << r.head;
  EXPECT_LT(SecondsSince(start), kDeadlineSeconds + 5);
  return "1 MiB header: " + Outcome(r);
}

// Sends one byte per pass and then polls up to 1000 ms, so the 42-byte request would take about 42
// s, far past the 10 s limit. The server must close it between 9 and 20 s without ever answering
// 200.
std::string StatusHostileTest::OneByteASecond() {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  UniqueFd fd = ConnectTcp(statusPort_);
  const auto start = Clock::now();
  size_t sent = 0;
  bool closed = false;
  std::string got;
  while (!closed && SecondsSince(start) < kPatience.count()) {
    if (sent < request.size() && ::send(fd.get(), &request[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    // End of stream and a receive error both count as the server closing.
    closed = n <= 0;
  }
  const double took = SecondsSince(start);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << "a request trickled in was served";
  EXPECT_GE(took, kDeadlineSeconds - 1);
  EXPECT_LT(took, kDeadlineSeconds + 10);
  char out[96];
  std::snprintf(out, sizeof out, "closed after %.1f s and %zu of %zu bytes, nothing served", took, sent,
                request.size());
  return out;
}

// All 500 connects start before the first poll, so they reach the server together. Each socket is
// polled for POLLOUT until its request is sent, then for POLLIN until it ends. At least one
// connection must be served, and each of the others gets a 4xx or 5xx reply or an empty close.
std::string StatusHostileTest::FiveHundredAtOnce() {
  constexpr int kConnections = 500;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Conn {
    UniqueFd fd;
    std::string got;
    bool done = false;
  };
  std::vector<Conn> conns(kConnections);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(statusPort_);
  const auto start = Clock::now();
  for (Conn& c : conns) {
    c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Each sends its request as soon as it is connected, then reads until the
  // server closes it.
  std::vector<bool> sent(kConnections, false);
  int open = kConnections;
  while (open > 0 && SecondsSince(start) < 2 * kPatience.count()) {
    std::vector<pollfd> polls;
    for (int i = 0; i < kConnections; ++i) {
      if (!conns[i].done) polls.push_back({conns[i].fd.get(), static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
    }
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    // k walks polls alongside i, over the connections that were not done when polls was built. A
    // connection marked done in this pass has already used its entry, so the two stay in step.
    for (int i = 0, k = 0; i < kConnections; ++i) {
      if (conns[i].done) continue;
      const pollfd& p = polls[k++];
      if (p.revents == 0) continue;
      if (!sent[i]) {
        sent[i] = ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        // A short or failed send ends the connection too.
        if (!sent[i]) conns[i].done = true, --open;  // refused or reset: a clean refusal too
        continue;
      }
      char buf[16384];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        conns[i].got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        conns[i].done = true;
        --open;
        conns[i].fd.reset();
      }
    }
  }
  int served = 0, refused = 0;
  for (const Conn& c : conns) {
    EXPECT_TRUE(c.done) << "a connection neither served nor closed";
    // rfind with position 0 tests for a prefix, here the status line.
    if (c.got.rfind("HTTP/1.1 200 ", 0) == 0) {
      ++served;
    } else {
      EXPECT_TRUE(c.got.empty() || c.got.rfind("HTTP/1.1 5", 0) == 0 || c.got.rfind("HTTP/1.1 4", 0) == 0)
          << c.got.substr(0, 100);
      ++refused;
    }
  }
  EXPECT_GT(served, 0);
  char out[128];
  std::snprintf(out, sizeof out, "%d served, %d refused or closed, all done in %.1f s", served, refused,
                SecondsSince(start));
  return out;
}

// A POST with a body must get 405, an Allow header of exactly "GET, HEAD", and a closed
// connection.
std::string StatusHostileTest::Post() {
  const HttpReply r =
      HttpExchange(statusPort_, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", kPatience);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
  EXPECT_TRUE(r.closed);
  return "405, Allow: " + r.Header("Allow");
}

// Plain and percent-encoded traversal, and also paths that would resolve to a served page, such as
// "/metrics/../metrics", must all be refused. No body may contain "root:".
std::string StatusHostileTest::DotDotPaths() {
  std::string out;
  for (const char* path :
       {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/metrics/../metrics", "/..", "/status.json/.."}) {
    const HttpReply r = HttpGet(statusPort_, path, kPatience);
    EXPECT_TRUE(CleanRefusal(r)) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
    out += (out.empty() ? "" : ", ") + Outcome(r);
  }
  return out;
}

TEST_F(StatusHostileTest, EveryRowIsRefusedCleanlyAndTheListenerPlaysOn) {
  // RunHostileRows runs the rows in this order against the server, the listener and the baseline
  // count. Each lambda returns its row's outcome text.
  RunHostileRows(
      {
          {"malformed request lines", [this] { return MalformedRequestLines(); }},
          {"a huge header", [this] { return HugeHeader(); }},
          {"a byte a second", [this] { return OneByteASecond(); }},
          {"500 connections at once", [this] { return FiveHundredAtOnce(); }},
          {"POST", [this] { return Post(); }},
          {"paths with ..", [this] { return DotDotPaths(); }},
      },
      *server_, *steady_, baseline_fds_);
  // After every row, an ordinary request must still be served.
  EXPECT_EQ(HttpGet(statusPort_, "/metrics").status, 200) << "the page still serves";
  EXPECT_TRUE(server_->Running());
}

}  // namespace
}  // namespace velmora::testing
