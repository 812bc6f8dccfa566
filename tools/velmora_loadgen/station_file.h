// StationFile: the bytes of one station's file, as the load generator holds
// them to check what listeners receive, with a way to find where a received
// chunk lies in the file.
//
// Thread-safety: immutable after construction; share freely.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_STATION_FILE_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_STATION_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace velmora::loadgen {

// The server cuts chunks at multiples of this many bytes.
inline constexpr size_t kChunkSize = 1024;

class StationFile {
 public:
  explicit StationFile(std::vector<uint8_t> bytes);

  // The whole file at `path`.
  static base::Result<StationFile> Load(const std::string& path);

  size_t size() const { return bytes_.size(); }

  // Whether `chunk` equals the file's bytes at `offset`; a chunk never runs
  // past the end of the file.
  bool Matches(size_t offset, std::span<const uint8_t> chunk) const;

  // The offsets at which `chunk` occurs, in increasing order: those on a
  // chunk boundary when there are any (the fast, usual case), else all.
  std::vector<size_t> Find(std::span<const uint8_t> chunk) const;

 private:
  std::vector<uint8_t> bytes_;
  // The first 8 bytes at each chunk boundary, with that offset; sorted.
  std::vector<std::pair<uint64_t, size_t>> boundaries_;
};

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_STATION_FILE_H_
