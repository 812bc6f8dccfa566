// Command-line pieces shared by the tools: "--name value" or "--name=value"
// options, numeric option values, and the usage text a bad command line or
// --help prints.
//
// Thread-safety: pure functions, but UsageText ends the process.
#ifndef VELMORA_TOOLS_COMMON_OPTIONS_H_
#define VELMORA_TOOLS_COMMON_OPTIONS_H_

#include <cmath>
#include <cstdio>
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

// One tool's usage text, and how the tool leaves over its command line.
struct UsageText {
  const char* program;  // "velmora_floor", say
  const char* text;     // the whole usage text, ending in a newline

  // With no `problem` (--help): the text on standard output, exit status 0.
  // Otherwise "PROGRAM: PROBLEM" and the text on standard error, status 2.
  [[noreturn]] void Exit(const std::string& problem) const {
    if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
    std::fputs(text, problem.empty() ? stdout : stderr);
    std::exit(problem.empty() ? 0 : 2);
  }

  // `value`, the value given to `flag`, as a finite number of at least
  // `min`; exits with "bad value for FLAG: VALUE" when it is not one.
  double Number(const std::string& flag, const std::string& value, double min) const {
    const std::optional<double> v = ParseNumber(value, min);
    if (!v) Exit("bad value for " + flag + ": " + value);
    return *v;
  }
};

}  // namespace velmora::tools

#endif  // VELMORA_TOOLS_COMMON_OPTIONS_H_
