// What this binary is, for velmora_build_info and the status page: the
// source revision it was configured from and the compiler that built it.
//
// Thread-safety: a pure function.
#ifndef VELMORA_PKG_STATUS_BUILD_INFO_H_
#define VELMORA_PKG_STATUS_BUILD_INFO_H_

#include <string>

namespace velmora::status {

struct BuildInfo {
  std::string version;   // "git describe" when the build was configured, or "unknown"
  std::string compiler;  // such as "gcc 12.2.0" or "clang 14.0.6"
};

BuildInfo CurrentBuild();

}  // namespace velmora::status

#endif  // VELMORA_PKG_STATUS_BUILD_INFO_H_
