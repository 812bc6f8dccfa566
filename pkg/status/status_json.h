// /status.json: the state the status page shows, for scripts. One object:
//
//   {"version": "...", "uptime_seconds": 12.5, "start_time_seconds": ...,
//    "tick_seconds": 0.062, "datagrams_io_uring": true,
//    "listeners": 3, "log_lines_waiting": 0, "accept_errors": 0,
//    "sessions": {"open": 3, "started": 5,
//                 "ended": {"client_closed": 2, "timeout": 0, ...}},
//    "stations": [{"number": 0, "song": "a.mp3", "listeners": 2,
//                  "chunks_sent": 120, "datagrams_sent": 240,
//                  "datagrams_failed": 0, "datagrams_waited": 0, "wraps": 1,
//                  "fanout_seconds": {"last": 0.0004, "peak": 0.0009,
//                                     "mean": 0.0005}}, ...]}
//
// Times are in seconds; "fanout_seconds" is the latest tick's fan-out, the
// longest of the last 2 to 4 seconds and the mean since the start (0 before
// the first). Strings are valid UTF-8.
//
// Thread-safety: a pure function.
#ifndef VELMORA_PKG_STATUS_STATUS_JSON_H_
#define VELMORA_PKG_STATUS_STATUS_JSON_H_

#include <string>
#include <string_view>

#include "pkg/server/metrics.h"
#include "pkg/status/build_info.h"

namespace velmora::status {

std::string WriteStatusJson(const server::MetricsSnapshot& snapshot, const BuildInfo& build);

// `s` as a JSON string literal: in double quotes, with quotes, backslashes
// and control characters escaped. `s` must be valid UTF-8 for the result to
// be valid JSON.
std::string JsonString(std::string_view s);

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_STATUS_JSON_H_
