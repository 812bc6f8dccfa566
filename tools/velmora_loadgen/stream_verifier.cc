/*
 * Places each datagram of one listener along the endless stream. It first checks the bytes where
 * the stream is due, and otherwise finds them in the file and takes the copy nearest that
 * position. Advance moves the front and the wrap count, and Fill closes holes that datagrams
 * landing ahead opened.
 */
#include "tools/velmora_loadgen/stream_verifier.h"

#include <algorithm>

namespace velmora::loadgen {
namespace {

// Absolute difference of two unsigned positions, ordered so the subtraction never wraps below
// zero.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

StreamVerifier::StreamVerifier(std::shared_ptr<const StationFile> file) : file_(std::move(file)) {}

Placement StreamVerifier::OnDatagram(std::span<const uint8_t> data, uint64_t* position) {
  ++counts_.datagrams;
  const size_t size = file_->size();
  if (size == 0 || data.empty()) {
    ++counts_.foreign;
    return Placement::kForeign;
  }
  // The cheap check comes first: the whole file is searched only when the bytes are not where the
  // stream is due.
  if (started_ && file_->Matches(next_ % size, data)) {
    *position = next_;
    Advance(next_, data.size());
    return Placement::kInOrder;
  }
  const std::vector<size_t> offsets = file_->Find(data);
  if (offsets.empty()) {
    ++counts_.foreign;
    return Placement::kForeign;
  }
  if (!started_) {
    // Wherever the listener joined: the stream starts with this datagram.
    started_ = true;
    // start_ is a file offset below the size, so the joining cycle is cycle 0 and wraps count from
    // it. When the bytes occur more than once, the first offset is taken.
    start_ = next_ = front_ = offsets.front();
    *position = start_;
    Advance(start_, data.size());
    return Placement::kInOrder;
  }
  // Of all the places the bytes occur, the one nearest where they were due.
  uint64_t at = Nearest(offsets.front(), next_);
  for (size_t off : offsets) {
    uint64_t p = Nearest(off, next_);
    if (Distance(p, next_) < Distance(at, next_)) at = p;
  }
  *position = at;
  if (at > next_) {
    holes_.push_back({next_, at});
    ++counts_.holes;
    counts_.missingBytes += at - next_;
    Advance(at, data.size());
    return Placement::kAfterGap;
  }
  if (Fill(at, at + data.size())) {
    ++counts_.late;
    counts_.bytesVerified += data.size();
    return Placement::kLate;
  }
  ++counts_.duplicates;
  return Placement::kDuplicate;
}

uint64_t StreamVerifier::Nearest(size_t offset, uint64_t near) const {
  const uint64_t size = file_->size();
  // Tries the offset in near's cycle and in its neighbours. With size 5000, near 4999 and offset
  // 0, cycle 0 gives 0, but cycle 1 gives 5000, which is one byte away.
  const uint64_t cycle = near / size;
  uint64_t best = cycle * size + offset;
  for (uint64_t c : {cycle + 1, cycle == 0 ? cycle : cycle - 1}) {
    uint64_t p = c * size + offset;
    if (Distance(p, near) < Distance(best, near)) best = p;
  }
  return best;
}

bool StreamVerifier::Fill(uint64_t from, uint64_t to) {
  for (size_t i = 0; i < holes_.size(); ++i) {
    Hole h = holes_[i];
    if (from < h.from || to > h.to) continue;
    counts_.missingBytes -= to - from;
    holes_.erase(holes_.begin() + static_cast<std::ptrdiff_t>(i));
    if (h.from < from) holes_.push_back({h.from, from});
    if (to < h.to) holes_.push_back({to, h.to});
    counts_.holes = counts_.holes - 1 + (h.from < from) + (to < h.to);
    return true;
  }
  return false;
}

void StreamVerifier::Advance(uint64_t at, size_t length) {
  const uint64_t size = file_->size();
  counts_.bytesVerified += length;
  if (at > front_ || at == start_) front_ = at;
  // start_ lies in cycle 0, so this is the cycle of the furthest datagram: start 2048, front 6024
  // and size 5000 give one wrap.
  counts_.wraps = front_ / size - start_ / size;
  next_ = at + length;
}

uint64_t StreamVerifier::MissingAnnounces() const {
  return counts_.wraps > counts_.announces ? counts_.wraps - counts_.announces : 0;
}

uint64_t StreamVerifier::ExtraAnnounces() const {
  const uint64_t joinedAtStart = started_ && start_ % file_->size() == 0 ? 1 : 0;
  const uint64_t allowed = counts_.wraps + 1 + joinedAtStart;
  return counts_.announces > allowed ? counts_.announces - allowed : 0;
}

}  // namespace velmora::loadgen
