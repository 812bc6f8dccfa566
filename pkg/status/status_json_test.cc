/*
 * Tests the JSON behind /status.json by comparing whole outputs, so key order, number formatting
 * and escaping are all fixed by the expected text. JsonString is checked against a table of
 * quoting and escaping cases. WriteStatusJson is checked with one busy and one quiet station, and
 * with an empty snapshot.
 */
#include "pkg/status/status_json.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::SessionEnd;
using server::StationSnapshot;

TEST(JsonStringTest, Table) {
  EXPECT_EQ(JsonString(""), "\"\"");
  EXPECT_EQ(JsonString("a.mp3"), "\"a.mp3\"");
  EXPECT_EQ(JsonString("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
  EXPECT_EQ(JsonString(std::string("nl\n tab\t nul\0 esc\x1b del\x7f", 23)),
            "\"nl\\u000a tab\\u0009 nul\\u0000 esc\\u001b del\x7f\"");
  EXPECT_EQ(JsonString("caf\xC3\xA9 \xE2\x80\xA8"), "\"caf\xC3\xA9 \xE2\x80\xA8\"");  // UTF-8 as it is
}

TEST(WriteStatusJsonTest, OneStation) {
  MetricsSnapshot m;
  StationSnapshot s;
  s.id = 2;
  s.song = "songs/\"two\".mp3";
  s.listeners = 3;
  s.chunks = 10;
  s.datagramsSent = 30;
  s.datagramsFailed = 1;
  s.datagramsWaited = 2;
  s.wraps = 1;
  // The mean is sum over count, 0.01 / 4 = 0.0025, which is what the expected "mean" field shows.
  s.fanOut.count = 4;
  s.fanOut.sum = 0.01;
  s.fanOutLast = 0.002;
  s.fanOutPeak = 0.004;
  m.stations.push_back(s);
  // All of this station's counters stay at their defaults, so every field is 0 and its fan-out
  // mean is written as 0 rather than being divided by a zero count.
  StationSnapshot quiet;
  quiet.id = 3;
  quiet.song = "quiet.mp3";
  m.stations.push_back(quiet);
  m.sessionsStarted = 5;
  m.sessionsOpen = 3;
  m.sessionsEnded[static_cast<size_t>(SessionEnd::kClientClosed)] = 2;
  m.acceptErrors = 1;
  m.logLinesWaiting = 4;
  m.startTime = 1700000000.5;
  m.uptime = 12.5;
  // The expected text lists every session end reason, zeros included, in a fixed order; it also
  // escapes the song's quotes and ends with a newline.
  EXPECT_EQ(WriteStatusJson(m, {"v1-test", "gcc"}),
            "{\"version\":\"v1-test\",\"uptime_seconds\":12.5,\"start_time_seconds\":1700000000.5,"
            "\"tick_seconds\":0.062,\"datagrams_io_uring\":false,\"listeners\":3,\"log_lines_waiting\":4,"
            "\"accept_errors\":1,"
            "\"sessions\":{\"open\":3,\"started\":5,\"ended\":{\"client_closed\":2,\"timeout\":0,\"read_error\":0,"
            "\"invalid_command\":0,\"proxy_header\":0,\"udp_setup\":0,\"station_lost\":0,\"internal\":0}},"
            "\"stations\":["
            "{\"number\":2,\"song\":\"songs/\\\"two\\\".mp3\",\"listeners\":3,\"chunks_sent\":10,"
            "\"datagrams_sent\":30,\"datagrams_failed\":1,\"datagrams_waited\":2,\"wraps\":1,"
            "\"fanout_seconds\":{\"last\":0.002,\"peak\":0.004,\"mean\":0.0025}},"
            "{\"number\":3,\"song\":\"quiet.mp3\",\"listeners\":0,\"chunks_sent\":0,"
            "\"datagrams_sent\":0,\"datagrams_failed\":0,\"datagrams_waited\":0,\"wraps\":0,"
            "\"fanout_seconds\":{\"last\":0,\"peak\":0,\"mean\":0}}]}\n");
}

// An empty snapshot still yields a complete object whose stations array is empty.
TEST(WriteStatusJsonTest, NoStations) {
  const std::string text = WriteStatusJson(MetricsSnapshot{}, {"v", "c"});
  EXPECT_NE(text.find(",\"listeners\":0,"), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"stations\":[]}\n")) << text;
}

}  // namespace
}  // namespace velmora::status
