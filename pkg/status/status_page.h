// The status page a person reads, "/": one table of stations (number, song,
// listeners, fan-out time against the 62 ms tick) with the totals below it,
// then the sessions. It reloads itself every kPageRefreshSeconds, needs
// nothing but itself (no scripts, fonts or images from anywhere), and fits
// a phone's width.
//
// Each station's row is <tr id="station-N">, with the song in
// <td class="song"> and the listeners in <td class="listeners">, for tools
// that read the page.
//
// Thread-safety: a pure function.
#ifndef VELMORA_PKG_STATUS_STATUS_PAGE_H_
#define VELMORA_PKG_STATUS_STATUS_PAGE_H_

#include <string>
#include <string_view>

#include "pkg/server/metrics.h"
#include "pkg/status/build_info.h"

namespace velmora::status {

inline constexpr int kPageRefreshSeconds = 2;

std::string WriteStatusPage(const server::MetricsSnapshot& snapshot, const BuildInfo& build);

// `text` with &, <, >, " and ' written as character references, safe in
// element content and in quoted attribute values.
std::string EscapeHtml(std::string_view text);

// "3 d 4 h", "2 h 5 min", "4 min 12 s", "9 s": the two largest units.
std::string FormatUptime(double seconds);

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_STATUS_PAGE_H_
