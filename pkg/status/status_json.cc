/*
 * Writes a metrics snapshot as one JSON object followed by a newline. Object appends "{" when it
 * is made and "}" when it is destroyed, so nesting follows C++ scopes. A nested object is a local
 * declared right after its parent's Key call, and it closes before its parent. Numbers go through
 * to_string or FormatDouble, and strings through JsonString.
 */
#include "pkg/status/status_json.h"

#include <chrono>
#include <cstdio>

#include "pkg/server/ticker.h"
#include "pkg/status/number_text.h"

namespace velmora::status {
namespace {

using server::MetricsSnapshot;
using server::StationSnapshot;

// "name": value pairs of one object, separated by commas.
class Object {
 public:
  // Appends straight into the caller's string, which must outlive the Object.
  explicit Object(std::string* out) : out_(out) { *out_ += '{'; }
  ~Object() { *out_ += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Starts the member `name`; its value is appended next.
  std::string& Key(std::string_view name) {
    // Only the first member goes without a leading comma, giving {"a":1,"b":2}.
    if (!first_) *out_ += ',';
    first_ = false;
    // Returns the output itself, so the caller appends the value, or "[" for an array, right after
    // the colon.
    return *out_ += JsonString(name) + ':';
  }
  void Number(std::string_view name, uint64_t v) { Key(name) += std::to_string(v); }
  void Number(std::string_view name, double v) { Key(name) += FormatDouble(v); }
  void Bool(std::string_view name, bool v) { Key(name) += v ? "true" : "false"; }
  void String(std::string_view name, std::string_view v) { Key(name) += JsonString(v); }

 private:
  std::string* out_;
  bool first_ = true;
};

void WriteStation(std::string* out, const StationSnapshot& s) {
  Object station(out);
  station.Number("number", static_cast<uint64_t>(s.id));
  station.String("song", s.song);
  station.Number("listeners", s.listeners);
  station.Number("chunks_sent", s.chunks);
  station.Number("datagrams_sent", s.datagramsSent);
  station.Number("datagrams_failed", s.datagramsFailed);
  station.Number("datagrams_waited", s.datagramsWaited);
  station.Number("wraps", s.wraps);
  station.Key("fanout_seconds");
  // Declared after station, so it is destroyed first and its "}" comes before the station's.
  Object fanOut(out);
  fanOut.Number("last", s.fanOutLast);
  fanOut.Number("peak", s.fanOutPeak);
  // The mean is sum over count, 0 when there are no samples rather than a division by zero; a sum
  // of 0.5 over a count of 2 gives 0.25.
  fanOut.Number("mean", s.fanOut.count == 0 ? 0.0 : s.fanOut.sum / static_cast<double>(s.fanOut.count));
}

void WriteSessions(std::string* out, const MetricsSnapshot& m) {
  Object sessions(out);
  sessions.Number("open", m.sessionsOpen);
  sessions.Number("started", m.sessionsStarted);
  sessions.Key("ended");
  Object ended(out);
  // One member per end reason, keyed by its name, with indexes 0 through kSessionEndReasons - 1
  // cast to the enum.
  for (size_t i = 0; i < server::kSessionEndReasons; ++i) {
    ended.Number(server::SessionEndName(static_cast<server::SessionEnd>(i)), m.sessionsEnded[i]);
  }
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string WriteStatusJson(const MetricsSnapshot& m, const BuildInfo& build) {
  std::string out;
  {
    Object top(&out);
    top.String("version", build.version);
    top.Number("uptime_seconds", m.uptime);
    top.Number("start_time_seconds", m.startTime);
    top.Number("tick_seconds", std::chrono::duration<double>(server::kTickPeriod).count());
    top.Bool("datagrams_io_uring", m.datagramsViaIoUring);
    uint64_t listeners = 0;
    // The top-level listeners figure is the sum over every station.
    for (const StationSnapshot& s : m.stations) listeners += s.listeners;
    top.Number("listeners", listeners);
    top.Number("log_lines_waiting", m.logLinesWaiting);
    top.Number("accept_errors", m.acceptErrors);
    top.Key("sessions");
    WriteSessions(&out, m);
    // The array's commas are written by hand because array items are not Object members; top
    // writes its "}" after the "]".
    top.Key("stations") += '[';
    for (size_t i = 0; i < m.stations.size(); ++i) {
      if (i > 0) out += ',';
      WriteStation(&out, m.stations[i]);
    }
    out += ']';
  }
  out += '\n';
  return out;
}

}  // namespace velmora::status
