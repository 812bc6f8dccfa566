// The figures on /metrics follow what the real server does: sessions end by
// the reason they ended for; a station's chunks, wraps, datagrams and
// fan-outs keep step with its pace and its listeners; log lines waiting for
// a stalled standard output show, and go once it drains.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/client.h"
#include "tests/support/hardening.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Three chunks, then the marker: the song starts over every fourth tick.
constexpr int kChunks = 3;
const std::string kStation = "station=\"0\",song=\"three.bin\"";

// The value of the sample `series`: its name and labels exactly as written,
// and the space before the value ("velmora_sessions_open "). nullopt when
// there is none.
std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  const size_t at = exposition.find("\n" + series);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(exposition.c_str() + at + 1 + series.size(), nullptr);
}

class StatusMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("three.bin", StationFile(kChunks, 0));
    ServerOptions options;
    options.args = {std::to_string(port_), "three.bin"};
    options.workdir = dir_.path();
    options.output_pipe_size = 4096;
    options.env.push_back("VELMORA_STATUS_ADDR=127.0.0.1:" + std::to_string(statusPort_));
    server_ = std::make_unique<ServerProcess>(std::move(options));
    ASSERT_TRUE(ConnectTcp(port_).valid());  // a session that ends as the client closes
  }

  std::string Metrics() {
    const HttpReply r = HttpGet(statusPort_, "/metrics");
    EXPECT_EQ(r.status, 200);
    return "\n" + r.body;
  }

  double Value(const std::string& exposition, const std::string& series) {
    std::optional<double> v = Sample(exposition, series);
    EXPECT_TRUE(v.has_value()) << series;
    return v.value_or(-1);
  }

  // Polls until `done` holds for the exposition, for at most 20 s; the last
  // one read.
  std::string Await(const std::function<bool(const std::string&)>& done) {
    const auto deadline = Clock::now() + seconds(20);
    std::string m = Metrics();
    while (!done(m) && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      m = Metrics();
    }
    return m;
  }

  const uint16_t port_ = FreeTcpPort();
  const uint16_t statusPort_ = FreeTcpPort();
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(StatusMetricsTest, SessionsEndByTheirReason) {
  {  // closes after WELCOME
    ControlClient c(port_);
    c.Send(HelloBytes(5000));
    EXPECT_EQ(c.Read(3), WelcomeBytes(1));
  }
  {  // says nothing
    ControlClient c(port_);
    EXPECT_TRUE(c.ReadUntilClosed().has_value());
  }
  {  // asks for a station that does not exist
    ControlClient c(port_);
    c.Send(Concat(HelloBytes(5001), SetStationBytes(7)));
    EXPECT_TRUE(c.ReadUntilClosed().has_value());
  }
  {  // resets its connection after HELLO
    UniqueFd raw = ConnectTcp(port_);
    const linger l{1, 0};
    ::setsockopt(raw.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::send(raw.get(), HelloBytes(5002).data(), 3, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(100));  // the WELCOME lies unread: closing resets
  }
  const auto ended = [](const std::string& reason) {
    return "velmora_sessions_ended_total{reason=\"" + reason + "\"} ";
  };
  const std::string m = Await([](const std::string& m) {
    return Sample(m, "velmora_sessions_open ") == 0.0 && Sample(m, "velmora_sessions_started_total ") == 5.0;
  });
  EXPECT_EQ(Value(m, "velmora_sessions_started_total "), 5);
  EXPECT_EQ(Value(m, "velmora_sessions_open "), 0);
  EXPECT_EQ(Value(m, ended("client_closed")), 2) << "the probe in SetUp and the one after WELCOME";
  EXPECT_EQ(Value(m, ended("timeout")), 1);
  EXPECT_EQ(Value(m, ended("invalid_command")), 1);
  EXPECT_EQ(Value(m, ended("read_error")), 1);
  EXPECT_EQ(Value(m, ended("internal")), 0);
  EXPECT_EQ(Value(m, "velmora_accept_errors_total "), 0);
}

TEST_F(StatusMetricsTest, StationFiguresKeepStepWithItsPaceAndListeners) {
  SteadyListener a(port_, 0, kChunks, 0), b(port_, 0, kChunks, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string first = Metrics();
  const auto start = Clock::now();
  std::this_thread::sleep_for(seconds(3));
  const std::string later = Metrics();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto delta = [&](const std::string& series) { return Value(later, series) - Value(first, series); };

  EXPECT_EQ(Value(later, "velmora_station_listeners{" + kStation + "} "), 2);
  const double chunks = delta("velmora_station_chunks_sent_total{" + kStation + "} ");
  const double wraps = delta("velmora_station_wraps_total{" + kStation + "} ");
  const double ticks = took / 0.062;
  // Three of every four ticks carry a chunk; a busy machine may fall behind.
  EXPECT_LE(chunks, ticks * 3 / 4 + 2);
  EXPECT_GE(chunks, ticks * 3 / 4 * 0.6);
  EXPECT_NEAR(wraps, chunks / 3, 2);
  // Each chunk went to both listeners and was timed once; a snapshot may
  // fall between a chunk and its fan-out.
  EXPECT_NEAR(delta("velmora_station_datagrams_sent_total{" + kStation + "} "), 2 * chunks, 4);
  EXPECT_NEAR(delta("velmora_station_fanout_seconds_count{" + kStation + "} "), chunks, 2);
  EXPECT_EQ(Value(later, "velmora_station_datagrams_failed_total{" + kStation + "} "), 0);
  const double io = Value(later, "velmora_datagrams_io_uring ");
  EXPECT_TRUE(io == 0 || io == 1);
  EXPECT_EQ(a.health().faults + b.health().faults, 0);
}

TEST_F(StatusMetricsTest, LogLinesWaitingShowWhileTheOutputStalls) {
  ASSERT_EQ(Value(Await([](const std::string& m) { return Sample(m, "velmora_log_lines_waiting ") == 0.0; }),
                  "velmora_log_lines_waiting "),
            0);
  server_->PauseOutput();
  std::vector<std::unique_ptr<ControlClient>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<ControlClient>(port_));
  const std::string stalled =
      Await([](const std::string& m) { return Sample(m, "velmora_log_lines_waiting ").value_or(0) > 0; });
  EXPECT_GT(Value(stalled, "velmora_log_lines_waiting "), 0);
  server_->ResumeOutput();
  const std::string drained =
      Await([](const std::string& m) { return Sample(m, "velmora_log_lines_waiting ") == 0.0; });
  EXPECT_EQ(Value(drained, "velmora_log_lines_waiting "), 0);
}

}  // namespace
}  // namespace velmora::testing
