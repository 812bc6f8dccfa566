/*
 * Checks the metrics text three ways: EscapeLabelValue against a table of inputs, the whole output
 * for one station with every field set to a distinct value, and, for an empty snapshot, that
 * station families are absent and the text begins with the first process family. A last test
 * writes the output for eight awkward song names to a temporary file and runs promtool check
 * metrics on it. It passes only when promtool exits 0 and prints nothing, and it is skipped where
 * the tool is missing.
 */
#include "pkg/status/exposition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::SessionEnd;
using server::StationSnapshot;

// Fixed build info, so the build_info sample in the expected text does not depend on the compiler
// or revision of the test binary.
const BuildInfo kBuild{"v1-test", "gcc 12.2.0"};

// Sets only the two fields that make up a station's labels; every other field stays as
// StationSnapshot leaves it.
StationSnapshot Station(server::StationID id, std::string song) {
  StationSnapshot s;
  s.id = id;
  s.song = std::move(song);
  return s;
}

TEST(EscapeLabelValueTest, Table) {
  EXPECT_EQ(EscapeLabelValue("songs/a.mp3"), "songs/a.mp3");
  EXPECT_EQ(EscapeLabelValue("say \"hi\""), "say \\\"hi\\\"");
  EXPECT_EQ(EscapeLabelValue("C:\\music"), "C:\\\\music");
  EXPECT_EQ(EscapeLabelValue("two\nlines"), "two\\nlines");
  // Non-ASCII bytes and the tab are outside the escape set, so they must come back byte for byte.
  EXPECT_EQ(EscapeLabelValue("caf\xC3\xA9 \xF0\x9F\x8E\xB5\t"), "caf\xC3\xA9 \xF0\x9F\x8E\xB5\t");  // as it is
}

// The whole text for one station: every family with its HELP and TYPE,
// samples together, the histogram cumulative up to +Inf.
TEST(WriteExpositionTest, OneStation) {
  MetricsSnapshot m;
  StationSnapshot s = Station(0, "a \"b\".mp3");
  s.listeners = 3;
  s.chunks = 100;
  s.datagramsSent = 300;
  s.datagramsFailed = 1;
  s.datagramsWaited = 2;
  s.wraps = 4;
  // Eleven entries, one per bucket bound and never decreasing; they stop at 100 while count is
  // 101, so the +Inf bucket shows one observation above the top bound.
  s.fanOut.cumulative = {90, 95, 98, 99, 99, 99, 100, 100, 100, 100, 100};
  s.fanOut.count = 101;
  s.fanOut.sum = 0.25;
  m.stations.push_back(s);
  m.sessionsStarted = 7;
  m.sessionsOpen = 3;
  // Only two reasons are set, yet the expected text lists all eight in enum order, the rest at 0.
  m.sessionsEnded[static_cast<size_t>(SessionEnd::kClientClosed)] = 3;
  m.sessionsEnded[static_cast<size_t>(SessionEnd::kTimeout)] = 1;
  m.acceptErrors = 2;
  m.logLinesWaiting = 5;
  m.datagramsViaIoUring = true;
  // A fractional value checks that FormatDouble keeps the .5 rather than printing an integer or
  // exponent form.
  m.startTime = 1700000000.5;
  // The labels as they appear in every station sample, with each of the song's double quotes
  // escaped by a backslash.
  const std::string l = "station=\"0\",song=\"a \\\"b\\\".mp3\"";
  // The entire text is compared, so the order of families and samples and every HELP string are
  // fixed here; any change to them must be mirrored in this expectation.
  EXPECT_EQ(WriteExposition(m, kBuild),
            "# HELP velmora_station_listeners Listeners tuned to the station.\n"
            "# TYPE velmora_station_listeners gauge\n"
            "velmora_station_listeners{" +
                l +
                "} 3\n"
                "# HELP velmora_station_chunks_sent_total Chunks the station played, one per tick, whether or not "
                "anyone listened.\n"
                "# TYPE velmora_station_chunks_sent_total counter\n"
                "velmora_station_chunks_sent_total{" +
                l +
                "} 100\n"
                "# HELP velmora_station_datagrams_sent_total Datagrams handed to the kernel.\n"
                "# TYPE velmora_station_datagrams_sent_total counter\n"
                "velmora_station_datagrams_sent_total{" +
                l +
                "} 300\n"
                "# HELP velmora_station_datagrams_failed_total Datagram sends that failed.\n"
                "# TYPE velmora_station_datagrams_failed_total counter\n"
                "velmora_station_datagrams_failed_total{" +
                l +
                "} 1\n"
                "# HELP velmora_station_datagrams_waited_total Datagram sends that found the socket full and had to "
                "wait for room.\n"
                "# TYPE velmora_station_datagrams_waited_total counter\n"
                "velmora_station_datagrams_waited_total{" +
                l +
                "} 2\n"
                "# HELP velmora_station_wraps_total Times the station's song started over.\n"
                "# TYPE velmora_station_wraps_total counter\n"
                "velmora_station_wraps_total{" +
                l +
                "} 4\n"
                "# HELP velmora_station_fanout_seconds Time from a tick's due time until the last datagram of its "
                "chunk was handed to the kernel.\n"
                "# TYPE velmora_station_fanout_seconds histogram\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.001\"} 90\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.002\"} 95\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.005\"} 98\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.01\"} 99\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.02\"} 99\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.031\"} 99\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.062\"} 100\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.124\"} 100\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.25\"} 100\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"0.5\"} 100\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"1\"} 100\n"
                "velmora_station_fanout_seconds_bucket{" +
                l +
                ",le=\"+Inf\"} 101\n"
                "velmora_station_fanout_seconds_sum{" +
                l +
                "} 0.25\n"
                "velmora_station_fanout_seconds_count{" +
                l +
                "} 101\n"
                "# HELP velmora_sessions_open Control connections being served.\n"
                "# TYPE velmora_sessions_open gauge\n"
                "velmora_sessions_open 3\n"
                "# HELP velmora_sessions_started_total Control connections accepted and served.\n"
                "# TYPE velmora_sessions_started_total counter\n"
                "velmora_sessions_started_total 7\n"
                "# HELP velmora_sessions_ended_total Sessions ended, by reason.\n"
                "# TYPE velmora_sessions_ended_total counter\n"
                "velmora_sessions_ended_total{reason=\"client_closed\"} 3\n"
                "velmora_sessions_ended_total{reason=\"timeout\"} 1\n"
                "velmora_sessions_ended_total{reason=\"read_error\"} 0\n"
                "velmora_sessions_ended_total{reason=\"invalid_command\"} 0\n"
                "velmora_sessions_ended_total{reason=\"proxy_header\"} 0\n"
                "velmora_sessions_ended_total{reason=\"udp_setup\"} 0\n"
                "velmora_sessions_ended_total{reason=\"station_lost\"} 0\n"
                "velmora_sessions_ended_total{reason=\"internal\"} 0\n"
                "# HELP velmora_accept_errors_total Failed accepts of control connections.\n"
                "# TYPE velmora_accept_errors_total counter\n"
                "velmora_accept_errors_total 2\n"
                "# HELP velmora_log_lines_waiting Log lines waiting to be written to standard output.\n"
                "# TYPE velmora_log_lines_waiting gauge\n"
                "velmora_log_lines_waiting 5\n"
                "# HELP velmora_datagrams_io_uring 1 when datagrams are handed to the kernel in batches through "
                "io_uring, 0 when one send at a time.\n"
                "# TYPE velmora_datagrams_io_uring gauge\n"
                "velmora_datagrams_io_uring 1\n"
                "# HELP velmora_start_time_seconds When the server started, in seconds since the Unix epoch.\n"
                "# TYPE velmora_start_time_seconds gauge\n"
                "velmora_start_time_seconds 1700000000.5\n"
                "# HELP velmora_build_info The server's version and compiler, as labels; the value is 1.\n"
                "# TYPE velmora_build_info gauge\n"
                "velmora_build_info{version=\"v1-test\",compiler=\"gcc 12.2.0\"} 1\n");
}

TEST(WriteExpositionTest, NoStationsNoStationFamilies) {
  const std::string text = WriteExposition(MetricsSnapshot{}, kBuild);
  // No station prefix anywhere, not even in a HELP or TYPE line.
  EXPECT_EQ(text.find("velmora_station_"), std::string::npos);
  // rfind from position 0 only matches at the start, so this checks that the text opens with the
  // first process family once the station ones are left out.
  EXPECT_EQ(text.rfind("# HELP velmora_sessions_open ", 0), 0u);
}

// Song names that could break the format, checked by Prometheus's own tool
// where it is installed (scripts/install-deps installs it).
TEST(WriteExpositionTest, PromtoolAcceptsAwkwardSongNames) {
  const char* promtool = "/usr/bin/promtool";
  // test -x exits non-zero when the file is missing or not executable, and the test is then
  // skipped rather than failed.
  if (std::system((std::string("test -x ") + promtool).c_str()) != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps installs it)";
  }
  MetricsSnapshot m;
  // Quote, backslash and line feed need escaping, while non-ASCII bytes, braces, comma, equals and
  // tab must pass inside quotes; the empty name gives song="".
  const std::string songs[] = {"plain.mp3",
                               "quote\".mp3",
                               "back\\slash.mp3",
                               "new\nline.mp3",
                               "caf\xC3\xA9 \xE2\x99\xAA.mp3",
                               "{braces},=.mp3",
                               "tab\there.mp3",
                               ""};
  server::StationID id = 0;
  // Ids count up from 0, so each station's label set is distinct.
  for (const std::string& song : songs) m.stations.push_back(Station(id++, song));
  const std::string path = ::testing::TempDir() + "/exposition.txt";
  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << WriteExposition(m, kBuild);
  // 2>&1 sends promtool's complaints into the pipe, so they show in said and in the failure
  // message.
  const std::string command = std::string(promtool) + " check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) said += buf;
  // pclose returns promtool's wait status; 0 means it exited normally with status 0.
  EXPECT_EQ(::pclose(out), 0) << said;
  // Any output counts as a failure, even output that left the exit status at 0.
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace velmora::status
