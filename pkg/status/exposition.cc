/*
 * Builds the metrics text in one pass over a snapshot: station families first, each listing every
 * station in snapshot order, then the process-wide families ending with build info. A Writer
 * accumulates the string, and each helper writes a family's HELP and TYPE once before all of its
 * samples, which keeps a family's samples together. Label pairs come from Label, which escapes the
 * value; numbers go out as decimal integers or as FormatDouble text.
 */
#include "pkg/status/exposition.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/status/number_text.h"

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::StationSnapshot;

// Writes families one at a time: HELP and TYPE, then every sample.
class Writer {
 public:
  // Help text goes out as given, so the fixed strings passed here hold no backslash or line feed.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // `labels` is the text inside the braces, already escaped; may be empty.
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append(name);
    // Empty labels give the bare name, as for process-wide samples such as velmora_sessions_open
    // 3.
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }

  // Moves the text out, leaving the Writer's string unspecified, so it is taken once at the end.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string Label(std::string_view name, std::string_view value) {
  // For song and a "b".mp3 this gives song="a \"b\".mp3"; the name itself is not escaped, and only
  // fixed names are passed to it.
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

std::string StationLabels(const StationSnapshot& s) {
  return Label("station", std::to_string(s.id)) + "," + Label("song", s.song);
}

// A counter or gauge family with one sample per station.
void StationFamily(Writer& w, const MetricsSnapshot& m, std::string_view name, std::string_view type,
                   std::string_view help, const std::function<uint64_t(const StationSnapshot&)>& value) {
  w.Family(name, type, help);
  // One sample per station in m.stations order; value picks that station's number out of its
  // snapshot.
  for (const StationSnapshot& s : m.stations) w.Sample(name, StationLabels(s), value(s));
}

void FanOutHistogram(Writer& w, const MetricsSnapshot& m) {
  constexpr std::string_view kName = "velmora_station_fanout_seconds";
  w.Family(kName, "histogram",
           "Time from a tick's due time until the last datagram of its chunk was handed to the kernel.");
  for (const StationSnapshot& s : m.stations) {
    const std::string labels = StationLabels(s);
    // One bucket per bound in kFanOutBuckets, with the cumulative count at the same index, so
    // cumulative needs at least as many entries as there are bounds.
    for (size_t i = 0; i < server::kFanOutBuckets.size(); ++i) {
      w.Sample("velmora_station_fanout_seconds_bucket",
               labels + "," + Label("le", FormatDouble(server::kFanOutBuckets[i])), s.fanOut.cumulative[i]);
    }
    // +Inf takes the total count, so it includes observations above the largest bound: with
    // cumulative ending at 100 and count 101, the +Inf bucket reads 101.
    w.Sample("velmora_station_fanout_seconds_bucket", labels + "," + Label("le", "+Inf"), s.fanOut.count);
    w.Sample("velmora_station_fanout_seconds_sum", labels, FormatDouble(s.fanOut.sum));
    w.Sample("velmora_station_fanout_seconds_count", labels, s.fanOut.count);
  }
}

void StationFamilies(Writer& w, const MetricsSnapshot& m) {
  // With no stations, the station families are skipped whole, HELP and TYPE included, rather than
  // written without samples.
  if (m.stations.empty()) return;
  StationFamily(w, m, "velmora_station_listeners", "gauge", "Listeners tuned to the station.",
                [](const StationSnapshot& s) { return s.listeners; });
  StationFamily(w, m, "velmora_station_chunks_sent_total", "counter",
                "Chunks the station played, one per tick, whether or not anyone listened.",
                [](const StationSnapshot& s) { return s.chunks; });
  StationFamily(w, m, "velmora_station_datagrams_sent_total", "counter", "Datagrams handed to the kernel.",
                [](const StationSnapshot& s) { return s.datagramsSent; });
  StationFamily(w, m, "velmora_station_datagrams_failed_total", "counter", "Datagram sends that failed.",
                [](const StationSnapshot& s) { return s.datagramsFailed; });
  StationFamily(w, m, "velmora_station_datagrams_waited_total", "counter",
                "Datagram sends that found the socket full and had to wait for room.",
                [](const StationSnapshot& s) { return s.datagramsWaited; });
  StationFamily(w, m, "velmora_station_wraps_total", "counter", "Times the station's song started over.",
                [](const StationSnapshot& s) { return s.wraps; });
  FanOutHistogram(w, m);
}

void ProcessFamilies(Writer& w, const MetricsSnapshot& m, const BuildInfo& build) {
  w.Family("velmora_sessions_open", "gauge", "Control connections being served.");
  w.Sample("velmora_sessions_open", "", m.sessionsOpen);
  w.Family("velmora_sessions_started_total", "counter", "Control connections accepted and served.");
  w.Sample("velmora_sessions_started_total", "", m.sessionsStarted);
  w.Family("velmora_sessions_ended_total", "counter", "Sessions ended, by reason.");
  // Every reason from index 0 to kSessionEndReasons - 1 is written, even at zero, and named by
  // casting the index back to SessionEnd; sessionsEnded is thus indexed by the enum's value.
  for (size_t i = 0; i < server::kSessionEndReasons; ++i) {
    w.Sample("velmora_sessions_ended_total",
             Label("reason", server::SessionEndName(static_cast<server::SessionEnd>(i))), m.sessionsEnded[i]);
  }
  w.Family("velmora_accept_errors_total", "counter", "Failed accepts of control connections.");
  w.Sample("velmora_accept_errors_total", "", m.acceptErrors);
  w.Family("velmora_log_lines_waiting", "gauge", "Log lines waiting to be written to standard output.");
  w.Sample("velmora_log_lines_waiting", "", m.logLinesWaiting);
  w.Family("velmora_datagrams_io_uring", "gauge",
           "1 when datagrams are handed to the kernel in batches through io_uring, 0 when one send at a time.");
  w.Sample("velmora_datagrams_io_uring", "", uint64_t{m.datagramsViaIoUring ? 1u : 0u});
  w.Family("velmora_start_time_seconds", "gauge", "When the server started, in seconds since the Unix epoch.");
  w.Sample("velmora_start_time_seconds", "", FormatDouble(m.startTime));
  w.Family("velmora_build_info", "gauge", "The server's version and compiler, as labels; the value is 1.");
  w.Sample("velmora_build_info", Label("version", build.version) + "," + Label("compiler", build.compiler),
           uint64_t{1});
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Bytes are taken one at a time, so UTF-8 sequences and tabs pass through unchanged; only
  // backslash, double quote and line feed are rewritten.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string WriteExposition(const MetricsSnapshot& snapshot, const BuildInfo& build) {
  Writer w;
  // Station families precede process ones; the tests compare the whole text, so this order is part
  // of the output.
  StationFamilies(w, snapshot);
  ProcessFamilies(w, snapshot, build);
  return w.Take();
}

}  // namespace velmora::status
