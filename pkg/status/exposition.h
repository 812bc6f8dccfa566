// The Prometheus text exposition format (version 0.0.4) of a
// MetricsSnapshot: every family under "velmora_", each with its HELP and
// TYPE lines and its samples together. Station families carry the labels
// station and song; label values are escaped, and the song is valid UTF-8
// already (see StationMetrics). A family without samples (the station
// families of a server with no stations) is left out.
//
// Thread-safety: a pure function.
#ifndef VELMORA_PKG_STATUS_EXPOSITION_H_
#define VELMORA_PKG_STATUS_EXPOSITION_H_

#include <string>
#include <string_view>

#include "pkg/server/metrics.h"
#include "pkg/status/build_info.h"

namespace velmora::status {

// The Content-Type of the text.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string WriteExposition(const server::MetricsSnapshot& snapshot, const BuildInfo& build);

// `value` as a label value goes between its double quotes: "\" as "\\",
// a double quote as "\"" and a line feed as "\n".
std::string EscapeLabelValue(std::string_view value);

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_EXPOSITION_H_
