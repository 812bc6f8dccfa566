// Station broadcaster and reader: the two tasks of one station.
//
// The reader plays the station's file in an endless loop: at every tick it
// takes the next chunk of at most 1024 bytes through a 4096-byte read-ahead
// and hands it to the broadcaster as a Packet (one allocation per chunk); at
// the end of the file it rewinds and hands over the empty Packet, the
// end-of-song marker, instead of data. It reads whether or not anyone
// listens, so a listener joins the song wherever it stands. A read failure
// other than end of file (a directory, for one) ends the reader silently: the
// station then never sends anything again but still serves requests. The
// file is read on a thread of the shared BlockingPool, never on the loop: a
// read that blocks (a FIFO whose writer pauses, a slow network file system)
// holds up this station alone, which plays on once the read returns.
//
// The broadcaster owns the station's listeners (AddrID to dataChannel) and
// waits on its requestChannel and the reader at once:
//   SUBSCRIBE     adds the address with the dataChannel the registry holds
//                 for it now, replacing an earlier entry (with none
//                 registered, the address is dropped instead: there is
//                 nothing to hand its packets to);
//   UNSUBSCRIBE   drops the address if present; other requests are ignored;
//   a Packet      goes to every listener in turn, each hand-off waiting until
//                 that forwarder takes it; no request is served meanwhile,
//                 so a slow listener holds up its whole station. A hand-off
//                 to a closed dataChannel fails at once and is skipped.
//
// Thread-safety: both tasks run on the broadcaster's executor; they share
// nothing but their channel. Sessions reach a station only through its
// requestChannel.
#ifndef VELMORA_PKG_SERVER_BROADCASTER_H_
#define VELMORA_PKG_SERVER_BROADCASTER_H_

#include <asio/awaitable.hpp>
#include <memory>

#include "pkg/base/unique_fd.h"
#include "pkg/server/channet.h"
#include "pkg/server/ticker.h"

namespace velmora::server {

// Runs the station on `file` at the real pace (a SteadyTicker of
// kTickPeriod), until `requestChannel` is closed; in the server that never
// happens. `registry` must outlive it.
asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry);

// The same, paced by `ticker`. When the broadcaster ends, its reader ends
// too, at its next tick.
asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry,
                                         std::unique_ptr<Ticker> ticker);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_BROADCASTER_H_
