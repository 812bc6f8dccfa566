/*
 * Tests EscapeHtml, FormatUptime and the rendered page. The fixture builds one snapshot with three
 * stations and renders it once in SetUp: one song holds markup, one station's peak passes the
 * tick, and one station has sent nothing. Each test then looks for exact fragments in the page
 * through Has.
 */
#include "pkg/status/status_page.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::SessionEnd;
using server::StationSnapshot;

TEST(EscapeHtmlTest, Table) {
  EXPECT_EQ(EscapeHtml("a.mp3"), "a.mp3");
  EXPECT_EQ(EscapeHtml("<script>alert('x & \"y\"')</script>"),
            "&lt;script&gt;alert(&#39;x &amp; &quot;y&quot;&#39;)&lt;/script&gt;");
  EXPECT_EQ(EscapeHtml("caf\xC3\xA9"), "caf\xC3\xA9");
}

// One case for each branch of FormatUptime, plus the clamp of a negative value and the truncation
// of a fraction.
TEST(FormatUptimeTest, TheTwoLargestUnits) {
  EXPECT_EQ(FormatUptime(-1), "0 s");
  EXPECT_EQ(FormatUptime(9.9), "9 s");
  EXPECT_EQ(FormatUptime(60), "1 min 0 s");
  EXPECT_EQ(FormatUptime(252), "4 min 12 s");
  EXPECT_EQ(FormatUptime(2 * 3600 + 5 * 60 + 7), "2 h 5 min");
  EXPECT_EQ(FormatUptime(3 * 86400 + 4 * 3600 + 59), "3 d 4 h");
}

// fanOut.count is set to 1 so the page draws a bar; only the last and peak times affect the cell.
StationSnapshot Station(server::StationID id, std::string song, uint64_t listeners, double last, double peak) {
  StationSnapshot s;
  s.id = id;
  s.song = std::move(song);
  s.listeners = listeners;
  s.fanOut.count = 1;
  s.fanOutLast = last;
  s.fanOutPeak = peak;
  return s;
}

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 4.2 ms peak against the 62 ms tick rounds to a 7% bar.
    m.stations.push_back(Station(0, "songs/<b>bold</b>.mp3", 2, 0.0031, 0.0042));
    // A 90 ms peak passes the tick, so the cell gets the late class and its bar is capped at 100%.
    m.stations.push_back(Station(1, "late.mp3", 5, 0.07, 0.09));
    StationSnapshot silent;
    silent.id = 2;
    silent.song = "silent.mp3";
    // This station's count stays 0, so its cell reads "no chunk sent yet".
    m.stations.push_back(silent);
    m.sessionsStarted = 9;
    m.sessionsOpen = 7;
    m.sessionsEnded[static_cast<size_t>(SessionEnd::kClientClosed)] = 1;
    m.sessionsEnded[static_cast<size_t>(SessionEnd::kInvalidCommand)] = 1;
    m.uptime = 252;
    m.datagramsViaIoUring = true;
    // The version holds < and > to check that the footer escapes it.
    page = WriteStatusPage(m, {"v1-<test>", "gcc"});
  }

  bool Has(const std::string& text) const { return page.find(text) != std::string::npos; }

  MetricsSnapshot m;
  std::string page;
};

TEST_F(StatusPageTest, OneRowPerStationThenTheTotals) {
  EXPECT_TRUE(
      Has("<tr id=\"station-0\"><td class=\"num\">0</td><td class=\"song\">"
          "songs/&lt;b&gt;bold&lt;/b&gt;.mp3</td><td class=\"listeners\">2</td>"
          "<td class=\"fanout\"><span class=\"bar\"><span style=\"width:7%\"></span></span>"
          "3.10 ms, peak 4.20 ms</td></tr>"));
  EXPECT_TRUE(
      Has("<tr id=\"station-1\"><td class=\"num\">1</td><td class=\"song\">late.mp3</td>"
          "<td class=\"listeners\">5</td><td class=\"fanout late\"><span class=\"bar\">"
          "<span style=\"width:100%\"></span></span>70.0 ms, peak 90.0 ms</td></tr>"));
  EXPECT_TRUE(
      Has("<tr id=\"station-2\"><td class=\"num\">2</td><td class=\"song\">silent.mp3</td>"
          "<td class=\"listeners\">0</td><td class=\"fanout\">no chunk sent yet</td></tr>"));
  // The totals come to 2 + 5 + 0 = 7 listeners, and the slowest peak is station 1's 90 ms.
  EXPECT_TRUE(
      Has("<tr id=\"totals\"><th colspan=\"2\">3 stations</th><td class=\"listeners\">7</td>"
          "<td>slowest peak 90.0 ms</td></tr>"));
  // Rows follow the snapshot's order, and the totals come after the last row.
  EXPECT_LT(page.find("station-0"), page.find("station-1"));
  EXPECT_LT(page.find("station-2"), page.find("totals"));
}

TEST_F(StatusPageTest, SessionsUptimeAndVersion) {
  // Open and started are printed as given; only the ended total, 2, is summed from the per-reason
  // counts.
  EXPECT_TRUE(Has("<p id=\"sessions\">7 open · 9 started · 2 ended (client closed 1, invalid command 1)</p>"));
  EXPECT_TRUE(Has("up 4 min 12 s · datagrams through io_uring"));
  EXPECT_TRUE(Has("version v1-&lt;test&gt;"));
}

// It refreshes itself, fits a phone, and needs nothing from anywhere.
TEST_F(StatusPageTest, SelfContainedSelfRefreshingAndSizedForAPhone) {
  // rfind with position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(page.rfind("<!doctype html>\n", 0), 0u);
  EXPECT_TRUE(Has("<meta charset=\"utf-8\">"));
  EXPECT_TRUE(Has("<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_TRUE(Has("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
  EXPECT_TRUE(Has("@media (max-width:"));
  // "//" also catches protocol-relative URLs; the footer's single-slash links to /metrics and
  // /status.json do not match it.
  for (const char* outside : {"http:", "https:", "//", "src=", "<script", "<link", "@import", "url("}) {
    EXPECT_FALSE(Has(outside)) << outside;
  }
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

}  // namespace
}  // namespace velmora::status
