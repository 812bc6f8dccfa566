/*
 * Turns a double into text: NaN and the infinities by name, and finite values through to_chars'
 * shortest round-trip form.
 */
#include "pkg/status/number_text.h"

#include <charconv>
#include <cmath>

namespace velmora::status {

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace velmora::status
