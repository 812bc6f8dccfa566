// Where the stream has got to is judged by its furthest listener: the
// furthest position received, and when, run on at the station's pace. Songs
// last seconds and lateness milliseconds, so the song cycle nearest that
// estimate is the right one beyond doubt.
#include "tools/velmora_loadgen/station_tally.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace velmora::loadgen {

double StationTally::SongNs() const {
  // A song of n chunks takes n + 1 ticks: the last one carries the marker.
  return (std::ceil(static_cast<double>(file_->size()) / kChunkSize) + 1) * kTickNs;
}

double StationTally::ExpectedPosition(int64_t ns) const {
  const double size = static_cast<double>(file_->size());
  return static_cast<double>(leadPos_) + static_cast<double>(ns - leadNs_) * size / SongNs();
}

uint64_t StationTally::Nearest(uint64_t offset, double expected) const {
  const double size = static_cast<double>(file_->size());
  const double cycles = std::round((expected - static_cast<double>(offset)) / size);
  return offset + static_cast<uint64_t>(std::max(0.0, cycles)) * file_->size();
}

uint64_t StationTally::Join(uint64_t offset, int64_t ns) {
  const uint64_t position = led_ ? Nearest(offset, ExpectedPosition(ns)) : offset;
  starts_.insert(std::upper_bound(starts_.begin(), starts_.end(), position), position);
  return position;
}

bool StationTally::Fits(uint64_t offset, int64_t ns, int64_t toleranceNs) const {
  if (!led_) return true;
  const double expected = ExpectedPosition(ns);
  const double apart = std::abs(static_cast<double>(Nearest(offset, expected)) - expected);
  return apart * SongNs() / static_cast<double>(file_->size()) <= static_cast<double>(toleranceNs);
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
      totals->expected +=
          static_cast<uint64_t>(std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin());
      totals->received += c.arrivals.size();
      for (int64_t ns : c.arrivals) {
        totals->latenessUs.push_back(static_cast<uint32_t>(std::min<int64_t>((ns - c.firstNs) / 1000, UINT32_MAX)));
      }
    }
    it = chunks_.erase(it);
  }
}

}  // namespace velmora::loadgen
