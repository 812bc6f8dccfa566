// Numbers as the status page's formats write them.
//
// Thread-safety: pure functions.
#ifndef VELMORA_PKG_STATUS_NUMBER_TEXT_H_
#define VELMORA_PKG_STATUS_NUMBER_TEXT_H_

#include <string>

namespace velmora::status {

// The shortest text that reads back as exactly `v` ("0.062", "1e-06",
// "1700000000.5"), which both the Prometheus text format and JSON accept;
// "+Inf", "-Inf" and "NaN" (Prometheus only) for the rest.
std::string FormatDouble(double v);

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_NUMBER_TEXT_H_
