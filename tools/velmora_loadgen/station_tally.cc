#include "tools/velmora_loadgen/station_tally.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmora::loadgen {

uint64_t StationTally::Join(uint64_t offset, int64_t ns) {
  uint64_t position = offset;
  if (led_) {
    const double size = static_cast<double>(file_->size());
    // A song of n chunks takes n + 1 ticks: the last one carries the marker.
    const double songNs = (std::ceil(size / kChunkSize) + 1) * kTickNs;
    const double expect = static_cast<double>(leadPos_) + static_cast<double>(ns - leadNs_) * size / songNs;
    const double cycles = std::round((expect - static_cast<double>(offset)) / size);
    position = offset + static_cast<uint64_t>(std::max(0.0, cycles)) * file_->size();
  }
  starts_.insert(std::upper_bound(starts_.begin(), starts_.end(), position), position);
  return position;
}

void StationTally::Arrive(uint64_t position, int64_t ns) {
  if (!led_ || position > leadPos_) {
    led_ = true;
    leadPos_ = position;
    leadNs_ = ns;
  }
  Chunk& c = chunks_[position];
  if (c.arrivals.empty() || ns < c.firstNs) c.firstNs = ns;
  c.arrivals.push_back(ns);
}

void StationTally::Settle(int64_t beforeNs, int64_t fromNs, int64_t toNs, TallyTotals* totals) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const uint64_t position = it->first;
    const Chunk& c = it->second;
    if (c.firstNs >= beforeNs) {
      ++it;
      continue;
    }
    if (c.firstNs >= fromNs && c.firstNs <= toNs) {
      ++totals->chunks;
      totals->expected += static_cast<uint64_t>(std::upper_bound(starts_.begin(), starts_.end(), position) -
                                                starts_.begin());
      totals->received += c.arrivals.size();
      for (int64_t ns : c.arrivals) {
        totals->latenessUs.push_back(static_cast<uint32_t>(std::min<int64_t>((ns - c.firstNs) / 1000, UINT32_MAX)));
      }
    }
    it = chunks_.erase(it);
  }
}

}  // namespace velmora::loadgen
