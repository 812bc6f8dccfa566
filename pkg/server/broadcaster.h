// The two tasks of one station: the reader plays the station's file, and the
// broadcaster hands what it plays to every listener of the station.
//
// At every tick the station hands each listener the file's next chunk (1 to
// 1024 bytes) as a Packet, and at the end of the file the empty Packet, the
// end-of-song marker, after which the file starts over. It plays whether or
// not anyone listens, so a listener joins the song wherever it stands. A read
// failure other than end of file (a directory, for one) silences the station
// for good; it still serves requests.
//
// Requests over the station's requestChannel (those waiting go before the
// next chunk):
//   SUBSCRIBE     adds the address with the DataChannel the registry holds
//                 for it at that moment, replacing an earlier entry; with
//                 none registered, the address is dropped instead.
//   UNSUBSCRIBE   drops the address if present. Other requests are ignored.
// Each hand-off of a chunk completes only once that listener's forwarder has
// taken it, and no request is served meanwhile: a slow listener holds up its
// whole station, including sessions tuning to or from it. A closed
// DataChannel is skipped.
//
// Every tick, request and fan-out is counted in the station's
// StationMetrics.
//
// One chunk's path, from the file to the kernel:
//   1. The SteadyTicker falls due; ReadStation takes the next chunk from its
//      4096-byte read-ahead, refilled through the StationSource (a thread of
//      the BlockingPool for a regular file, the loop for a pipe).
//   2. The chunk is copied once into a Packet and handed over fileChannel.
//   3. FanOut walks the station's Listeners and hands the Packet to each
//      DataChannel with HandOff (data_channel.h).
//   4. For an idle forwarder, HandOff queues a datagram for the listener's
//      address in the loop's DatagramBatch (pkg/netio); a busy one is waited
//      for with Send, after the batch so far is flushed.
//   5. Every 1,024 datagrams, and at the end, the batch submits them in one
//      io_uring submission (or sendmmsg) on the one shared UDP socket,
//      waiting on the loop for room if the buffer is full.
//
// Thread-safety: both tasks run on the executor runBroadcastServer runs on;
// the file is read through a StationSource, so a read that waits holds up
// this station alone. Sessions reach a station only through its
// requestChannel.
#ifndef VELMORA_PKG_SERVER_BROADCASTER_H_
#define VELMORA_PKG_SERVER_BROADCASTER_H_

#include <asio/awaitable.hpp>
#include <memory>

#include "pkg/base/unique_fd.h"
#include "pkg/server/channet.h"
#include "pkg/server/metrics.h"
#include "pkg/server/ticker.h"

namespace velmora::server {

// Runs the station on `file` at the real pace (a SteadyTicker of
// kTickPeriod), until `requestChannel` is closed; in the server that never
// happens. `registry` and `metrics` must outlive it.
asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry,
                                         StationMetrics& metrics);

// The same, paced by `ticker`. When the broadcaster ends, its reader ends
// too, at its next tick.
asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry,
                                         StationMetrics& metrics, std::unique_ptr<Ticker> ticker);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_BROADCASTER_H_
