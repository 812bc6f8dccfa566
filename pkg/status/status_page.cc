/*
 * Renders the human-readable status page as one HTML string built from a metrics snapshot.
 * WriteStatusPage writes the head with the inline style and the refresh meta tag, then hands the
 * same output string to StationTable and Sessions, which append their sections, and then writes
 * the footer. Song names and the version pass through EscapeHtml. Fan-out times are shown in
 * milliseconds by Millis and compared with the ticker's period to decide when a station is marked
 * late.
 */
#include "pkg/status/status_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "pkg/server/ticker.h"

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::StationSnapshot;

// The style, inline: the page must work where nothing else can be fetched.
// Narrow screens drop the bar and let long song names wrap.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --bar: #2a7; --late: #c33; --line: #8884; }
body { font: 16px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 1rem; max-width: 60rem; }
h1 { font-size: 1.4rem; margin: 0 0 .25rem; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem; }
p { margin: .25rem 0; }
.sub, .foot { opacity: .75; }
.wide { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
td.num, th.num, td.listeners { text-align: right; font-variant-numeric: tabular-nums; }
td.song { overflow-wrap: anywhere; }
tfoot th, tfoot td { font-weight: 600; border-bottom: none; }
.bar { display: inline-block; width: 6rem; height: .6rem; background: var(--line); border-radius: .3rem;
       vertical-align: middle; margin-right: .4rem; overflow: hidden; }
.bar span { display: block; height: 100%; background: var(--bar); }
.late .bar span { background: var(--late); }
.late { color: var(--late); }
@media (max-width: 36rem) { body { padding: .5rem; font-size: 15px; } .bar { display: none; } }
)";

// The tick period as a double count of seconds, for example 0.062 for a 62 ms tick; FanOutCell
// divides peaks by it.
constexpr double kTickSeconds = std::chrono::duration<double>(server::kTickPeriod).count();

// Values under 10 ms get two decimals and larger ones get one, so 0.0031 s prints as "3.10 ms" and
// 0.07 s as "70.0 ms".
std::string Millis(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, seconds < 0.01 ? "%.2f ms" : "%.1f ms", seconds * 1000);
  return buf;
}

// The fan-out cell: a bar filled to the peak's share of the tick, the last
// fan-out and the peak; marked late once the peak passes the tick.
std::string FanOutCell(const StationSnapshot& s) {
  // A zero count means no fan-out has been measured, so the cell shows text instead of a bar built
  // from zero times.
  if (s.fanOut.count == 0) return "<td class=\"fanout\">no chunk sent yet</td>";
  // Late only when the peak is strictly above the tick; a peak exactly equal to it is not marked.
  const bool late = s.fanOutPeak > kTickSeconds;
  // The share is capped at 1 before rounding. A 4.2 ms peak gives 0.0042 / 0.062 ≈ 0.068, which is
  // 7%, and a 90 ms peak gives about 1.45, capped to 100%.
  const int percent = static_cast<int>(std::lround(std::min(1.0, s.fanOutPeak / kTickSeconds) * 100));
  std::string cell = late ? "<td class=\"fanout late\">" : "<td class=\"fanout\">";
  // The width goes in an inline style because it differs on every row, while the colours come from
  // the shared stylesheet.
  cell += "<span class=\"bar\"><span style=\"width:" + std::to_string(percent) + "%\"></span></span>";
  cell += Millis(s.fanOutLast) + ", peak " + Millis(s.fanOutPeak) + "</td>";
  return cell;
}

// The station number serves as both the row's id and its first cell. The song is escaped because
// it comes from a file path and may hold markup characters.
void StationRow(std::string& out, const StationSnapshot& s) {
  const std::string n = std::to_string(s.id);
  out += "<tr id=\"station-" + n + "\"><td class=\"num\">" + n + "</td><td class=\"song\">" + EscapeHtml(s.song) +
         "</td><td class=\"listeners\">" + std::to_string(s.listeners) + "</td>" + FanOutCell(s) + "</tr>\n";
}

// A first pass sums the listeners and finds the largest peak for the footer. With no stations the
// footer reads "0 stations", 0 listeners and "0.00 ms".
void StationTable(std::string& out, const MetricsSnapshot& m) {
  uint64_t listeners = 0;
  double slowest = 0;
  for (const StationSnapshot& s : m.stations) {
    listeners += s.listeners;
    slowest = std::max(slowest, s.fanOutPeak);
  }
  // kTickPeriod.count() is printed with " ms" after it, so the heading reads correctly while the
  // period is held in milliseconds.
  out +=
      "<h2>Stations</h2>\n<div class=\"wide\"><table>\n<thead><tr><th class=\"num\">#</th><th>song</th>"
      "<th class=\"num\">listeners</th><th>fan-out per " +
      std::to_string(server::kTickPeriod.count()) + " ms tick</th></tr></thead>\n<tbody>\n";
  for (const StationSnapshot& s : m.stations) StationRow(out, s);
  // The label is singular only for exactly one station.
  out += "</tbody>\n<tfoot><tr id=\"totals\"><th colspan=\"2\">" + std::to_string(m.stations.size()) +
         (m.stations.size() == 1 ? " station" : " stations") + "</th><td class=\"listeners\">" +
         std::to_string(listeners) + "</td><td>slowest peak " + Millis(slowest) + "</td></tr></tfoot>\n";
  out += "</table></div>\n";
}

// The ended total adds up every reason, but only reasons with a nonzero count are listed. Their
// underscores become spaces, so one client_closed and one invalid_command read "2 ended (client
// closed 1, invalid command 1)". The parentheses are left out when nothing has ended.
void Sessions(std::string& out, const MetricsSnapshot& m) {
  uint64_t ended = 0;
  std::string reasons;
  // sessionsEnded is indexed by each SessionEnd value, from 0 up to kSessionEndReasons.
  for (size_t i = 0; i < server::kSessionEndReasons; ++i) {
    ended += m.sessionsEnded[i];
    if (m.sessionsEnded[i] == 0) continue;
    std::string name(server::SessionEndName(static_cast<server::SessionEnd>(i)));
    std::replace(name.begin(), name.end(), '_', ' ');
    reasons += (reasons.empty() ? "" : ", ") + name + " " + std::to_string(m.sessionsEnded[i]);
  }
  out += "<h2>Sessions</h2>\n<p id=\"sessions\">" + std::to_string(m.sessionsOpen) + " open · " +
         std::to_string(m.sessionsStarted) + " started · " + std::to_string(ended) + " ended" +
         (reasons.empty() ? "" : " (" + reasons + ")") + "</p>\n";
  out += "<p>" + std::to_string(m.acceptErrors) + " accept errors · " + std::to_string(m.logLinesWaiting) +
         " log lines waiting</p>\n";
}

}  // namespace

// Works byte by byte. Bytes of multi-byte UTF-8 are all 0x80 or above, so they never match these
// ASCII cases and pass through intact. The reserve covers only the input size; each escaped
// character grows the output by several bytes.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Negative input is clamped to 0 and fractions are truncated, so -1 gives "0 s" and 9.9 gives "9
// s". The largest unit that is reached is chosen, and the second unit is the remainder: 252 gives
// "4 min 12 s", and 3 d 4 h 59 s gives "3 d 4 h" with the seconds dropped.
std::string FormatUptime(double seconds) {
  const auto s = static_cast<int64_t>(std::max(0.0, seconds));
  char buf[48];
  if (s >= 86400) {
    std::snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  } else if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%lld min %lld s", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
  }
  return buf;
}

// kPageRefreshSeconds fills both the refresh meta tag and the footer text, so the stated interval
// matches the real one. The footer links are site-relative, so the page fetches nothing from
// elsewhere.
std::string WriteStatusPage(const MetricsSnapshot& m, const BuildInfo& build) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(kPageRefreshSeconds) + "\">\n<title>velmora status</title>\n<style>";
  // The style is embedded rather than linked, which keeps the page working with no other resource.
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>velmora</h1>\n<p class=\"sub\">up " + FormatUptime(m.uptime) + " · " +
         (m.datagramsViaIoUring ? "datagrams through io_uring" : "datagrams sent one at a time") + "</p>\n";
  StationTable(out, m);
  Sessions(out, m);
  out += "<p class=\"foot\">version " + EscapeHtml(build.version) + " · refreshed every " +
         std::to_string(kPageRefreshSeconds) + " s · <a href=\"/metrics\">metrics</a> · " +
         "<a href=\"/status.json\">status.json</a></p>\n</body>\n</html>\n";
  return out;
}

}  // namespace velmora::status
