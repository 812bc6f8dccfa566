// The status page's metrics as Prometheus itself sees them: a real
// Prometheus (Debian's package, started here on a free port, scraping every
// second) scrapes a server with two stations and three tuned listeners, and
// its own HTTP API must give each station's listeners and a datagram count
// that rises. The exposition, taken while everything runs, must pass
// `promtool check metrics`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/client.h"
#include "tests/support/haproxy.h"
#include "tests/support/hardening.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/status_tools.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 40;

class StatusPrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prometheus_ = FindProgram("prometheus");
    promtool_ = FindProgram("promtool");
    if (prometheus_.empty() || promtool_.empty()) {
      GTEST_SKIP() << "prometheus is not installed (scripts/install-deps installs it)";
    }
    dir_.WriteFile("zero.bin", StationFile(kChunks, 0));
    dir_.WriteFile("one.bin", StationFile(kChunks, 1));
    ServerOptions options;
    options.args = {std::to_string(port_), "zero.bin", "one.bin"};
    options.workdir = dir_.path();
    options.env.push_back("VELMORA_STATUS_ADDR=127.0.0.1:" + std::to_string(statusPort_));
    server_ = std::make_unique<ServerProcess>(std::move(options));
    ASSERT_TRUE(ConnectTcp(port_).valid());
    // Two listeners on station 0, one on station 1.
    for (int station : {0, 0, 1}) {
      listeners_.push_back(std::make_unique<SteadyListener>(port_, station, kChunks, station));
      ASSERT_TRUE(listeners_.back()->ok());
    }
  }

  // Polls `query` until `done` accepts its result, for at most `timeout`;
  // the last result seen.
  std::map<std::string, double> Await(const std::string& query,
                                      const std::function<bool(const std::map<std::string, double>&)>& done,
                                      seconds timeout = seconds(90)) {
    const auto deadline = Clock::now() + timeout;
    std::map<std::string, double> last;
    while (Clock::now() < deadline) {
      if (std::optional<std::map<std::string, double>> got = PromQuery(promPort_, query)) {
        last = *got;
        if (done(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last;
  }

  std::string prometheus_, promtool_;
  const uint16_t port_ = FreeTcpPort();
  const uint16_t statusPort_ = FreeTcpPort();
  const uint16_t promPort_ = FreeTcpPort();
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::unique_ptr<SteadyListener>> listeners_;
};

TEST_F(StatusPrometheusTest, PrometheusScrapesListenersAndRisingDatagramCounts) {
  TempDir prom;
  const std::string config = prom.WriteFile("prometheus.yml", PrometheusConfig(statusPort_));
  ServerProcess prometheus(
      PrometheusOptions(prometheus_, config, prom.MakeDir("data"), promPort_, prom.Path("prometheus.log")));

  const std::map<std::string, double> listeners =
      Await("sum by (station) (velmora_station_listeners)",
            [](const auto& m) { return m.size() == 2 && m.begin()->second == 2 && m.rbegin()->second == 1; });
  EXPECT_EQ(listeners, (std::map<std::string, double>{{"\"station\":\"0\"", 2}, {"\"station\":\"1\"", 1}}))
      << "Prometheus's log: " << prom.Path("prometheus.log");

  // The count rises from one scrape to a later one.
  const std::string sent = "sum by (station) (velmora_station_datagrams_sent_total)";
  const std::map<std::string, double> first = Await(sent, [](const auto& m) { return m.size() == 2; });
  ASSERT_EQ(first.size(), 2u);
  const std::map<std::string, double> later = Await(sent, [&](const auto& m) {
    return m.size() == 2 && m.at("\"station\":\"0\"") > first.at("\"station\":\"0\"") &&
           m.at("\"station\":\"1\"") > first.at("\"station\":\"1\"");
  });
  ASSERT_EQ(later.size(), 2u);
  EXPECT_GT(later.at("\"station\":\"0\""), first.at("\"station\":\"0\""));
  EXPECT_GT(later.at("\"station\":\"1\""), first.at("\"station\":\"1\""));

  // Every scrape worked, and the process's own figures arrived too.
  EXPECT_EQ(Await("up{job=\"velmora\"}", [](const auto& m) { return m.size() == 1; }).begin()->second, 1);
  EXPECT_EQ(Await("velmora_sessions_open", [](const auto& m) { return !m.empty(); }).begin()->second, 3);
  for (const auto& l : listeners_) EXPECT_EQ(l->health().faults, 0) << l->health().first_fault;
}

// Taken while three listeners stream and sessions come and go, so that every
// family has samples.
TEST_F(StatusPrometheusTest, ExpositionPassesPromtool) {
  for (int i = 0; i < 3; ++i) {
    ControlClient gone(port_);
    gone.Send(HelloBytes(7000));
    gone.Read(3);
  }
  const HttpReply reply = HttpGet(statusPort_, "/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family :
       {"velmora_station_listeners{", "velmora_station_chunks_sent_total{", "velmora_station_datagrams_sent_total{",
        "velmora_station_datagrams_failed_total{", "velmora_station_datagrams_waited_total{",
        "velmora_station_wraps_total{", "velmora_station_fanout_seconds_bucket{", "velmora_sessions_open ",
        "velmora_sessions_started_total ", "velmora_sessions_ended_total{", "velmora_accept_errors_total ",
        "velmora_log_lines_waiting ", "velmora_datagrams_io_uring ", "velmora_start_time_seconds ",
        "velmora_build_info{"}) {
    EXPECT_NE(reply.body.find(std::string("\n") + family), std::string::npos) << family;
  }
  const PromtoolVerdict verdict = PromtoolCheckMetrics(promtool_, reply.body, dir_.path());
  EXPECT_TRUE(verdict.passed) << verdict.said;
  EXPECT_EQ(verdict.said, "");
}

}  // namespace
}  // namespace velmora::testing
