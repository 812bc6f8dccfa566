// Command-line pieces shared by the tools: "--name value" or "--name=value"
// options, and numeric option values.
//
// Thread-safety: pure functions.
#ifndef VELMORA_TOOLS_COMMON_OPTIONS_H_
#define VELMORA_TOOLS_COMMON_OPTIONS_H_

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::tools {

// The value of the option `arg` (argv[i]): after its "=", which is cut off
// `arg`, or else the next argument, which `i` then moves past. nullopt when
// there is none.
inline std::optional<std::string> OptionValue(std::string& arg, int argc, char** argv, int& i) {
  if (auto eq = arg.find('='); eq != std::string::npos) {
    std::string value = arg.substr(eq + 1);
    arg.resize(eq);
    return value;
  }
  if (i + 1 < argc) return std::string(argv[++i]);
  return std::nullopt;
}

// `text` as a finite number of at least `min`; nullopt when it is not one.
inline std::optional<double> ParseNumber(const std::string& text, double min) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= min) || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_COMMON_OPTIONS_H_
