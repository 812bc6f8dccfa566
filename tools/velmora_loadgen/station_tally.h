// StationTally: one station's stream as all its listeners see it, for the
// figures that compare listeners: whether each got every chunk, and how late.
//
// Listeners' StreamVerifiers count positions from wherever each joined; the
// tally maps them onto one stream per station (see Join).
//
// Several servers behind a load balancer play the same file each at its own
// position: one tally per server's stream, and Fits tells which stream a new
// listener has landed on.
//
// Each chunk (a stream position) collects its arrival times. Once settled,
// its lateness figures are each arrival minus the earliest, and it was
// expected by every listener that had joined at or before its position.
//
// Thread-safety: none; used by the load generator's one event loop.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_STATION_TALLY_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_STATION_TALLY_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tools/velmora_loadgen/station_file.h"

namespace velmora::loadgen {

// The station's tick.
inline constexpr int64_t kTickNs = 62'000'000;

struct TallyTotals {
  uint64_t chunks = 0;    // chunks settled
  uint64_t expected = 0;  // listener-chunks expected
  uint64_t received = 0;  // listener-chunks received
  std::vector<uint32_t> latenessUs;
};

class StationTally {
 public:
  explicit StationTally(std::shared_ptr<const StationFile> file) : file_(std::move(file)) {}

  // A listener's first datagram, at file offset `offset`, arrived at `ns`:
  // returns the station stream position it lies at: of that offset's
  // positions (one per song cycle), the one nearest where the stream has got
  // to by `ns`, or the offset itself while nothing has arrived.
  uint64_t Join(uint64_t offset, int64_t ns);

  // Whether that datagram belongs to this stream: it lies within
  // `toleranceNs` of where the stream has got to by `ns`. A stream nobody has
  // received yet takes anyone.
  bool Fits(uint64_t offset, int64_t ns, int64_t toleranceNs) const;

  // The chunk at station stream position `position` arrived at `ns` at one
  // listener.
  void Arrive(uint64_t position, int64_t ns);

  // Settles every chunk first received before `beforeNs`; those first
  // received within [fromNs, toNs] are added to `totals`, the rest dropped.
  void Settle(int64_t beforeNs, int64_t fromNs, int64_t toNs, TallyTotals* totals);

 private:
  struct Chunk {
    int64_t firstNs = 0;
    std::vector<int64_t> arrivals;
  };

  // How long one song takes.
  double SongNs() const;
  // Where the stream is expected to be at `ns`.
  double ExpectedPosition(int64_t ns) const;
  // The position of file offset `offset` in the cycle nearest `expected`.
  uint64_t Nearest(uint64_t offset, double expected) const;

  std::shared_ptr<const StationFile> file_;
  std::vector<uint64_t> starts_;  // each listener's first position, sorted
  // The furthest position any listener has received, and when.
  bool led_ = false;
  uint64_t leadPos_ = 0;
  int64_t leadNs_ = 0;
  std::unordered_map<uint64_t, Chunk> chunks_;
};

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_STATION_TALLY_H_
