/*
 * Keeps one file in memory and locates received chunks in it. The constructor indexes the first
 * eight bytes at every kChunkSize offset, sorted by value. Find binary-searches that index for
 * chunks that start on a boundary and checks each candidate with Matches. It falls back to a full
 * memmem scan of the file only when no boundary matches.
 */
#include "tools/velmora_loadgen/station_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pkg/base/error_text.h"

namespace velmora::loadgen {
namespace {

// memcpy avoids an unaligned load; the value depends on host byte order, but keys are only
// compared with each other, so that does not matter.
uint64_t Prefix(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

StationFile::StationFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  // Offsets with fewer than eight bytes left get no entry: a 2050-byte file indexes 0 and 1024 but
  // not 2048, and a file under eight bytes has an empty index.
  for (size_t off = 0; off + sizeof(uint64_t) <= bytes_.size(); off += kChunkSize) {
    boundaries_.emplace_back(Prefix(bytes_.data() + off), off);
  }
  // Pairs sort by prefix, then offset, so entries with equal prefixes come out in increasing
  // offset order, as Find promises.
  std::sort(boundaries_.begin(), boundaries_.end());
}

base::Result<StationFile> StationFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error{"cannot open " + path + ": " + base::ErrorText(errno)};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error{"cannot read " + path};
  return StationFile(std::move(bytes));
}

bool StationFile::Matches(size_t offset, std::span<const uint8_t> chunk) const {
  // Written as a subtraction so that offset + chunk.size() cannot overflow.
  if (offset > bytes_.size() || chunk.size() > bytes_.size() - offset) return false;
  return std::memcmp(bytes_.data() + offset, chunk.data(), chunk.size()) == 0;
}

std::vector<size_t> StationFile::Find(std::span<const uint8_t> chunk) const {
  std::vector<size_t> found;
  if (chunk.empty() || chunk.size() > bytes_.size()) return found;
  // Chunks shorter than eight bytes have no full key and go straight to the scan.
  if (chunk.size() >= sizeof(uint64_t)) {
    const uint64_t key = Prefix(chunk.data());
    // Pairing the key with offset 0 lands on the first entry with that prefix, since no offset is
    // smaller.
    auto it = std::lower_bound(boundaries_.begin(), boundaries_.end(), std::make_pair(key, size_t{0}));
    for (; it != boundaries_.end() && it->first == key; ++it) {
      if (Matches(it->second, chunk)) found.push_back(it->second);
    }
    // Boundary hits are returned alone; the scan would also report any other occurrences.
    if (!found.empty()) return found;
  }
  // Not on a boundary: look everywhere.
  const uint8_t* begin = bytes_.data();
  const uint8_t* end = begin + bytes_.size();
  for (const uint8_t* p = begin;;) {
    p = static_cast<const uint8_t*>(memmem(p, static_cast<size_t>(end - p), chunk.data(), chunk.size()));
    if (p == nullptr) break;
    found.push_back(static_cast<size_t>(p - begin));
    // Stepping one byte, not a whole chunk, also finds overlapping occurrences.
    ++p;
  }
  return found;
}

}  // namespace velmora::loadgen
