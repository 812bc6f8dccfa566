// SendTally: what became of a run of datagrams. A station keeps one, the
// batch counts each of its datagrams in it, and the station's figures take
// the difference across each tick.
//
// Thread-safety: a plain value, written by the one thread that sends.
#ifndef VELMORA_PKG_NETIO_SEND_TALLY_H_
#define VELMORA_PKG_NETIO_SEND_TALLY_H_

#include <cstdint>

namespace velmora::netio {

struct SendTally {
  uint64_t sent = 0;    // handed to the kernel
  uint64_t failed = 0;  // refused for their own destination, and dropped
  uint64_t waited = 0;  // sent once room came, after a full buffer or queue

  // What was counted since `earlier`, a copy of this tally.
  SendTally Since(const SendTally& earlier) const {
    return {sent - earlier.sent, failed - earlier.failed, waited - earlier.waited};
  }
};

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_SEND_TALLY_H_
