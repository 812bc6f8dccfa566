#include "pkg/status/build_info.h"

// Set by the build for this file alone, so that a new revision recompiles
// nothing else.
#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace velmora::status {
namespace {

#define VELMORA_STRINGIFY_(x) #x
#define VELMORA_STRINGIFY(x) VELMORA_STRINGIFY_(x)

#if defined(__clang__)
constexpr const char* kCompiler = "clang " VELMORA_STRINGIFY(__clang_major__) "." VELMORA_STRINGIFY(
    __clang_minor__) "." VELMORA_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiler =
    "gcc " VELMORA_STRINGIFY(__GNUC__) "." VELMORA_STRINGIFY(__GNUC_MINOR__) "." VELMORA_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kCompiler = "unknown";
#endif

}  // namespace

BuildInfo CurrentBuild() { return {VELMORA_VERSION, kCompiler}; }

}  // namespace velmora::status
