// Listener forwarder: one per client past HELLO. It takes the packets its
// station hands to the client's dataChannel and sends each one to the client
// as a UDP datagram (the packet's bytes, no header); for the end-of-song
// marker it writes an ANNOUNCE with the song name the session last handed
// over songChannel (empty until then) to the control connection.
//
// How a session uses it, on the session's strand:
//
//   auto udp = OpenForwarderSocket(strand, udpAddress, hello.UdpPort);
//   if (!udp) { log "error setting up udp server: " + udp.error().text; end }
//   DataChannel dataChannel = registry.NewDataChannel(addr);
//   SongChannel songChannel;
//   co_spawn(strand, handleUDPConnection(conn, std::move(*udp), dataChannel,
//                                        songChannel, registry, addr), detached);
//   ...
//   on exit, after co_await registry.DisconnectStation(addr) has returned:
//   StopForwarder(dataChannel, songChannel);   // then close conn as usual
//
// Opening the socket is a separate, synchronous step so that a failure ends
// the session before anything is registered or started.
//
// Ending: StopForwarder closes both channels; the forwarder then removes
// `addr`'s Channels entry (only if it still holds this dataChannel: a later
// session with the same AddrID may have replaced it), closes its UDP socket
// and returns. It notices at its next wait; if it is inside an ANNOUNCE write
// to a client that does not read, closing `conn` (the session's close action)
// makes that write fail and so lets it end. Once ended it takes nothing more:
// a station handing it a packet has its Send completed with false at once,
// and a session handing it a song name likewise.
//
// Thread-safety: run the forwarder on the same strand as its session. The
// only thing the two share is `conn`, whose Write serialises whole replies.
// The registry must outlive the forwarder (it lives for the whole process).
#ifndef VELMORA_PKG_SERVER_FORWARDER_H_
#define VELMORA_PKG_SERVER_FORWARDER_H_

// Standard headers first: Asio decides whether it may use aligned_alloc from
// what the standard library has declared by the time Asio is first included,
// and every translation unit must reach the same decision.
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "pkg/message/error.h"
#include "pkg/server/channet.h"
#include "pkg/server/control_conn.h"
#include "pkg/server/server.h"

namespace velmora::server {

// An IPv4 UDP socket connected to `udpAddress`'s IP (an IPv4 or IPv4-mapped
// address) at `udpPort`, in non-blocking mode; the local address and port
// are the system's choice.
// The error text reads like "connect 255.255.255.255:5000: permission denied".
Result<asio::ip::udp::socket> OpenForwarderSocket(const asio::any_io_executor& executor,
                                                  const asio::ip::udp::endpoint& udpAddress, uint16_t udpPort);

// Forwards until StopForwarder (see above). A datagram waits for room when
// the socket buffer is full rather than being dropped; other failed datagram
// sends and failed ANNOUNCE writes are ignored.
asio::awaitable<void> handleUDPConnection(std::shared_ptr<ControlConn> conn, asio::ip::udp::socket socket,
                                          DataChannel dataChannel, SongChannel songChannel, ChanNet& registry,
                                          AddrID addr);

// Tells the forwarder fed by these channels to end. Idempotent.
void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_FORWARDER_H_
