/*
 * Tests the summary functions on hand-built inputs: each case of the arrival phrasing, the
 * percentile rule of SpreadOf, and how AddListener and Complete combine verifiers and a tally into
 * derived costs. It also covers the zero guards, every condition of Clean, and the exact text and
 * JSON of a run. CleanRun supplies one run that passes, and each Clean case changes a single field
 * of it, so a failure points at one rule.
 */
#include "tools/velmora_loadgen/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace velmora::loadgen {
namespace {

// A group that did not all get in is never summed up as a connect time of
// zero: the text says how many got how far, and when the last of them did.
TEST(SummaryTest, ArrivalSaysHowManyGotInAndWhen) {
  struct Case {
    const char* name;
    Arrival arrival;
    const char* want;
  };
  // The separator follows ArrivalText's whole test. In the third case every client was welcomed,
  // yet 2 of 500 were not tuned, so the halves part with a semicolon; 0.8124 rounds to 0.812.
  const std::vector<Case> cases = {
      {"everyone", {9500, 9500, 9500, 1.25, 2.5}, "1.250 s to the last WELCOME, 2.500 s to the last ANNOUNCE"},
      {"some never welcomed",
       {9500, 9430, 9400, 75, 76},
       "9430 of 9500 welcomed, the last after 75.000 s; 9400 of 9500 tuned, the last after 76.000 s"},
      {"all welcomed, some never tuned",
       {500, 500, 498, 0.8124, 1.5},
       "0.812 s to the last WELCOME; 498 of 500 tuned, the last after 1.500 s"},
      {"nobody got in", {100, 0, 0, 0, 0}, "none of 100 welcomed; none of 100 tuned"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArrivalText(c.arrival), c.want) << c.name;
}

// The median is the sample at half the count (the upper one of an even
// count), the 99th percentile the one at 99 %, whatever order they came in.
TEST(SummaryTest, SpreadTakesPercentilesInMilliseconds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> us;
    uint64_t samples;
    double p50, p99, max;
  };
  // One hundred samples of 1 to 100 ms, in microseconds and shuffled, so the result cannot rest on
  // input order. The median index 50 picks 51 ms, and the 99th percentile index 99 picks 100 ms.
  std::vector<uint32_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  for (uint32_t& v : hundred) v *= 1000;
  std::shuffle(hundred.begin(), hundred.end(), std::mt19937(3));
  std::vector<uint32_t> tail(1000, 2000);
  // With 1000 samples, the 99th percentile takes index 990, below the single outlier that sorts
  // last at 999. So p99 stays at 2 ms while max shows 90.
  tail[17] = 90'000;  // one outlier in a thousand: beyond the 99th percentile
  // An empty input returns zeros with no samples. A single sample is its own median, percentile
  // and maximum, since both indices clamp to 0.
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 0, 0},
      {"one", {1500}, 1, 1.5, 1.5, 1.5},
      {"1 to 100 ms, shuffled", hundred, 100, 51, 100, 100},
      {"one outlier", tail, 1000, 2, 2, 90},
  };
  for (const auto& c : cases) {
    const Spread s = SpreadOf(c.us);
    EXPECT_EQ(s.samples, c.samples) << c.name;
    EXPECT_DOUBLE_EQ(s.p50, c.p50) << c.name;
    EXPECT_DOUBLE_EQ(s.p99, c.p99) << c.name;
    EXPECT_DOUBLE_EQ(s.max, c.max) << c.name;
  }
}

// Listeners' verifiers add up, a listener that never got its station counts
// as silent, and the per-datagram, per-listener and per-client costs are
// taken over what the window delivered.
TEST(SummaryTest, ListenersAndTheWindowAddUpToTheFigures) {
  std::vector<uint8_t> bytes(3000);  // two full chunks and one of 952 bytes
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  auto file = std::make_shared<const StationFile>(bytes);
  const std::span<const uint8_t> all(bytes);
  StreamVerifier gapped(file);
  uint64_t at = 0;
  gapped.OnDatagram(all.subspan(0, 1024), &at);
  // The first datagram starts the stream at 0, with 1024 due next. This one is found only at 2048,
  // ahead of that, so [1024, 2048) becomes one hole of 1024 bytes, and both datagrams count as
  // verified.
  gapped.OnDatagram(all.subspan(2048), &at);  // the second chunk lost
  // Never fed, this verifier has no counts. With no start it allows one announcement and expects
  // none, so it adds no announcement faults.
  StreamVerifier silent(file);

  Figures f;
  f.clients = 2;
  f.tuned = 2;
  f.windowSeconds = 5;
  f.serverSampled = true;
  f.serverCpuSeconds = 0.019;
  f.idleRssBytes = 1 << 20;
  // The loaded process grew by 8192 bytes, which over two clients gives 4096 per client.
  f.loadedRssBytes = (1 << 20) + 8192;
  AddListener(gapped, false, &f);
  AddListener(silent, true, &f);
  TallyTotals totals;
  totals.chunks = 10;
  totals.expected = 20;
  totals.received = 19;
  totals.latenessUs = {0, 0, 4000};
  // With two inter-arrival samples the median index is one, which picks the larger sample, so p50
  // is 63 ms.
  Complete(totals, 2, {62'000, 63'000}, &f);

  // Only the listener added with silent set true is counted here.
  EXPECT_EQ(f.silent, 1);
  EXPECT_EQ(f.bytesVerified, 1024u + 952u);
  EXPECT_EQ(f.holes, 1u);
  EXPECT_EQ(f.missingBytes, 1024u);
  EXPECT_EQ(f.chunks, 10u);
  EXPECT_EQ(f.expected, 20u);
  EXPECT_EQ(f.received, 19u);
  EXPECT_DOUBLE_EQ(f.chunksPerStationSecond, 1.0);  // 10 chunks, 2 streams, 5 s
  EXPECT_EQ(f.lateness.samples, 3u);
  EXPECT_DOUBLE_EQ(f.lateness.max, 4.0);
  EXPECT_DOUBLE_EQ(f.interArrival.p50, 63.0);
  EXPECT_DOUBLE_EQ(f.cpuUsPerDatagram, 1000.0);        // 19,000 us over 19 datagrams
  EXPECT_DOUBLE_EQ(f.cpuUsPerListenerSecond, 1900.0);  // over 2 listeners for 5 s
  EXPECT_DOUBLE_EQ(f.rssBytesPerClient, 4096.0);
  // The gap, the silent listener and the welcome count left at zero each keep this run from being
  // clean.
  EXPECT_FALSE(f.Clean());
}

// Without the server's figures, or with nothing in the window, the derived
// costs and the pace stay zero rather than dividing by zero.
TEST(SummaryTest, NothingToDivideLeavesTheCostsAtZero) {
  Figures unsampled;
  unsampled.tuned = 1;
  unsampled.clients = 1;
  unsampled.windowSeconds = 5;
  // CPU time is set but serverSampled is not, so Complete leaves every cost at zero.
  unsampled.serverCpuSeconds = 1;
  TallyTotals some;
  some.chunks = some.expected = some.received = 10;
  Complete(some, 1, {}, &unsampled);
  EXPECT_EQ(unsampled.cpuUsPerDatagram, 0);
  EXPECT_EQ(unsampled.cpuUsPerListenerSecond, 0);
  EXPECT_EQ(unsampled.rssBytesPerClient, 0);

  Figures empty;
  empty.serverSampled = true;
  empty.serverCpuSeconds = 1;
  // Sampled, but with no window, streams, datagrams, tuned listeners or clients: each division in
  // Complete is skipped by its own guard.
  Complete(TallyTotals{}, 0, {}, &empty);
  EXPECT_EQ(empty.chunksPerStationSecond, 0);
  EXPECT_EQ(empty.cpuUsPerDatagram, 0);
  EXPECT_EQ(empty.cpuUsPerListenerSecond, 0);
  EXPECT_EQ(empty.rssBytesPerClient, 0);
}

// A run whose every listener got in and received and verified everything.
Figures CleanRun() {
  // Every count matches the clients, expected equals received, and no fault counter is set. The
  // derived figures are set directly, not computed by Complete.
  Figures f;
  f.clients = 3;
  f.stations = 2;
  f.connected = f.welcomed = f.tuned = 3;
  f.first = {2, 2, 2, 0.25, 0.5};
  f.join = {1, 1, 1, 0.0625, 0.125};
  f.windowSeconds = 10.0004;
  f.expected = f.received = 484;
  f.chunks = 322;
  f.chunksPerStationSecond = 16.1;
  f.bytesVerified = 495616;
  // One reordered datagram shows that reordering alone keeps a run clean.
  f.late = 1;
  f.wraps = 4;
  f.rcvbufDrops = 0;
  // Kernel drops are reported but are not part of Clean, so two backlog drops still leave the run
  // clean.
  f.backlogDrops = 2;
  f.lateness = {484, 0.012, 0.25, 1.5};
  f.interArrival = {481, 62.0, 63.25, 70};
  f.serverSampled = true;
  f.serverCpuSeconds = 0.0121;
  f.cpuUsPerDatagram = 25.0;
  f.cpuUsPerListenerSecond = 403.3;
  f.idleRssBytes = 4 << 20;
  f.loadedRssBytes = (4 << 20) + 15000;
  f.rssBytesPerClient = 5000;
  return f;
}

// Anything lost, refused or out of place makes a run faulty; reordering
// alone does not, and a run that expected nothing proves nothing.
TEST(SummaryTest, CleanOnlyWhenEveryoneGotEverything) {
  // The base run must pass, or every case that expects false would pass for the wrong reason.
  ASSERT_TRUE(CleanRun().Clean());
  struct Case {
    const char* name;
    std::function<void(Figures&)> change;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"reordered", [](Figures& f) { f.late = 7; }, true},
      {"one not welcomed", [](Figures& f) { f.welcomed = 2; }, false},
      {"one not tuned", [](Figures& f) { f.tuned = 2; }, false},
      {"one silent", [](Figures& f) { f.silent = 1; }, false},
      {"a connect failed", [](Figures& f) { f.connectFailures = 1; }, false},
      {"closed by the server", [](Figures& f) { f.closedByServer = 1; }, false},
      {"INVALID_COMMAND", [](Figures& f) { f.invalidCommands = 1; }, false},
      {"nothing expected", [](Figures& f) { f.expected = f.received = 0; }, false},
      {"a datagram lost", [](Figures& f) { f.received = f.expected - 1; }, false},
      {"a gap", [](Figures& f) { f.holes = 1; }, false},
      {"a duplicate", [](Figures& f) { f.duplicates = 1; }, false},
      {"a foreign datagram", [](Figures& f) { f.foreign = 1; }, false},
      {"a wrap not announced", [](Figures& f) { f.missingAnnounces = 1; }, false},
      {"an announcement too many", [](Figures& f) { f.extraAnnounces = 1; }, false},
  };
  // Each case starts from a fresh CleanRun, so exactly one field differs from a passing run.
  for (const auto& c : cases) {
    Figures f = CleanRun();
    c.change(f);
    EXPECT_EQ(f.Clean(), c.clean) << c.name;
  }
}

// What the load generator prints, line for line.
TEST(SummaryTest, TextReadsLineByLine) {
  // 10.0004 s prints as 10.0, 0.0625 as 0.062 and 0.0121 CPU seconds as 0.012. Both memory figures
  // round to 4.0 MiB, since 15000 bytes is under a tenth of a MiB, and the per-client bytes are
  // printed as set.
  Figures f = CleanRun();
  EXPECT_EQ(FiguresText(f),
            "clients          3 connected, 3 welcomed, 3 tuned of 3 (stations: 2)\n"
            "connect time     0.250 s to the last WELCOME, 0.500 s to the last ANNOUNCE\n"
            "join             1 at once while 2 streamed: 0.062 s to the last WELCOME, 0.125 s to the last ANNOUNCE\n"
            "failures         0 connects failed, 0 closed by the server, 0 INVALID_COMMAND, 0 silent\n"
            "datagrams        484 expected, 484 received (100.000%) in 10.0 s\n"
            "pace             16.10 chunks per second per station (one tick every 62 ms allows 16.13)\n"
            "verified         495616 bytes; 0 gaps (0 bytes), 1 reordered, 0 duplicates, 0 foreign\n"
            "kernel drops     0 for full UDP receive buffers, 2 for a full input backlog (whole machine)\n"
            "announcements    4 wraps, 0 missing, 0 extra\n"
            "lateness         p50 0.012 ms, p99 0.250 ms, max 1.500 ms\n"
            "inter-arrival    p50 62.000 ms, p99 63.250 ms\n"
            "server cpu       0.012 s: 25.000 us per datagram, 403.3 us per listener-second\n"
            "server memory    4.0 MiB idle, 4.0 MiB loaded: 5000 bytes per client\n"
            "result           every datagram delivered and verified\n");

  // No join line without joiners, no server lines without its figures; the
  // notes come before the verdict.
  f.join = {};
  // Clearing the join group and the server sample drops their lines, and a single hole turns the
  // verdict to faults.
  f.serverSampled = false;
  f.holes = 1;
  f.missingBytes = 1024;
  // A 300-character note checks that Appendf writes long text whole.
  f.notes = {"listener 2: connection ended: End of file", std::string(300, 'x')};
  EXPECT_EQ(FiguresText(f),
            "clients          3 connected, 3 welcomed, 3 tuned of 3 (stations: 2)\n"
            "connect time     0.250 s to the last WELCOME, 0.500 s to the last ANNOUNCE\n"
            "failures         0 connects failed, 0 closed by the server, 0 INVALID_COMMAND, 0 silent\n"
            "datagrams        484 expected, 484 received (100.000%) in 10.0 s\n"
            "pace             16.10 chunks per second per station (one tick every 62 ms allows 16.13)\n"
            "verified         495616 bytes; 1 gaps (1024 bytes), 1 reordered, 0 duplicates, 0 foreign\n"
            "kernel drops     0 for full UDP receive buffers, 2 for a full input backlog (whole machine)\n"
            "announcements    4 wraps, 0 missing, 0 extra\n"
            "lateness         p50 0.012 ms, p99 0.250 ms, max 1.500 ms\n"
            "inter-arrival    p50 62.000 ms, p99 63.250 ms\n"
            "note             listener 2: connection ended: End of file\n"
            "note             " +
                std::string(300, 'x') +
                "\n"
                "result           FAULTS FOUND\n");
}

// The JSON object, field for field: the benchmark's tables read these names.
TEST(SummaryTest, JsonKeepsEveryField) {
  // window_seconds keeps 10.0004 under the stream's six significant digits, while the arrival and
  // spread objects use three decimals. The note's quote, backslash and tab must come out escaped.
  Figures f = CleanRun();
  f.notes = {"station \"a\\b\"\tc"};
  EXPECT_EQ(FiguresJson(f),
            "{\n"
            "  \"clients\": 3,\n"
            "  \"stations\": 2,\n"
            "  \"connected\": 3,\n"
            "  \"welcomed\": 3,\n"
            "  \"tuned\": 3,\n"
            "  \"connect_failures\": 0,\n"
            "  \"closed_by_server\": 0,\n"
            "  \"invalid_commands\": 0,\n"
            "  \"silent\": 0,\n"
            "  \"first\": {\"clients\": 2, \"welcomed\": 2, \"tuned\": 2, \"last_welcome_seconds\": 0.250, "
            "\"last_tune_seconds\": 0.500},\n"
            "  \"join\": {\"clients\": 1, \"welcomed\": 1, \"tuned\": 1, \"last_welcome_seconds\": 0.062, "
            "\"last_tune_seconds\": 0.125},\n"
            "  \"window_seconds\": 10.0004,\n"
            "  \"datagrams_expected\": 484,\n"
            "  \"datagrams_received\": 484,\n"
            "  \"chunks\": 322,\n"
            "  \"chunks_per_station_second\": 16.1,\n"
            "  \"bytes_verified\": 495616,\n"
            "  \"gaps\": 0,\n"
            "  \"missing_bytes\": 0,\n"
            "  \"reordered\": 1,\n"
            "  \"duplicates\": 0,\n"
            "  \"foreign\": 0,\n"
            "  \"wraps\": 4,\n"
            "  \"rcvbuf_drops\": 0,\n"
            "  \"backlog_drops\": 2,\n"
            "  \"missing_announces\": 0,\n"
            "  \"extra_announces\": 0,\n"
            "  \"lateness\": {\"samples\": 484, \"p50_ms\": 0.012, \"p99_ms\": 0.250, \"max_ms\": 1.500},\n"
            "  \"inter_arrival\": {\"samples\": 481, \"p50_ms\": 62.000, \"p99_ms\": 63.250, \"max_ms\": 70.000},\n"
            "  \"server_sampled\": true,\n"
            "  \"server_cpu_seconds\": 0.0121,\n"
            "  \"cpu_us_per_datagram\": 25,\n"
            "  \"cpu_us_per_listener_second\": 403.3,\n"
            "  \"idle_rss_bytes\": 4194304,\n"
            "  \"loaded_rss_bytes\": 4209304,\n"
            "  \"rss_bytes_per_client\": 5000,\n"
            "  \"clean\": true,\n"
            "  \"notes\": [\"station \\\"a\\\\b\\\"\\u0009c\"]\n"
            "}\n");
}

}  // namespace
}  // namespace velmora::loadgen
