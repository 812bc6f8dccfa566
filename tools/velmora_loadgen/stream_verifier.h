// StreamVerifier: checks that one listener receives its station's file as an
// unbroken byte stream. From the first datagram on (wherever in the song the
// listener joined), every datagram must carry the file's next bytes, the
// stream running on from the end of the file to its start, and every such
// wrap must be announced on the control connection.
//
// Positions are counted in bytes along the endless stream, 0 being the file's
// start in the cycle where the listener joined: position p holds file byte
// p % size. A datagram that does not continue the stream is located in the
// file and classified:
//
//   after a gap   it lies ahead: the bytes skipped are a hole, which a late
//                 datagram may still fill;
//   late          it fills (part of) a hole: it was reordered, not lost;
//   duplicate     it lies behind, outside any hole: already received;
//   foreign       its bytes are nowhere in the file.
//
// Holes still open at the end are the bytes lost.
//
// Thread-safety: none; one verifier per listener, used by one task.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_STREAM_VERIFIER_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_STREAM_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tools/velmora_loadgen/station_file.h"

namespace velmora::loadgen {

enum class Placement { kInOrder, kAfterGap, kLate, kDuplicate, kForeign };

struct StreamCounts {
  uint64_t datagrams = 0;      // every datagram offered
  uint64_t bytesVerified = 0;  // bytes found at their place in the stream
  uint64_t holes = 0;          // gaps still open
  uint64_t missingBytes = 0;   // bytes in those gaps
  uint64_t late = 0;           // datagrams that filled a gap (reordered)
  uint64_t duplicates = 0;
  uint64_t foreign = 0;
  uint64_t wraps = 0;      // times the stream ran from the file's end to its start
  uint64_t announces = 0;  // end-of-song announcements received
};

class StreamVerifier {
 public:
  explicit StreamVerifier(std::shared_ptr<const StationFile> file);

  // Checks one datagram; `*position` receives where in the stream it lies
  // (unchanged for a foreign one).
  Placement OnDatagram(std::span<const uint8_t> data, uint64_t* position);

  // Counts an end-of-song announcement.
  void OnAnnounce() { ++counts_.announces; }

  const StreamCounts& counts() const { return counts_; }

  // Wraps that came without an announcement, and announcements beyond the
  // wraps seen. One announcement may run ahead of its wrap at each end of
  // the run: it precedes the song's first datagram, so a listener that joins
  // exactly at the start, or is stopped just before one, sees it alone.
  uint64_t MissingAnnounces() const;
  uint64_t ExtraAnnounces() const;

 private:
  // The stream position for file offset `offset` nearest to `near`.
  uint64_t Nearest(size_t offset, uint64_t near) const;
  // Removes [from, to) from the holes; whether it lay wholly inside one.
  bool Fill(uint64_t from, uint64_t to);
  // Accepts a datagram at stream position `at` as the stream's new front.
  void Advance(uint64_t at, size_t length);

  std::shared_ptr<const StationFile> file_;
  bool started_ = false;
  uint64_t start_ = 0;  // position of the first datagram
  uint64_t next_ = 0;   // where the next datagram should begin
  uint64_t front_ = 0;  // start of the furthest datagram accepted
  struct Hole {
    uint64_t from, to;
  };
  std::vector<Hole> holes_;
  StreamCounts counts_;
};

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_STREAM_VERIFIER_H_
