// Listener forwarder: one per client past HELLO. It sends every chunk its
// station hands to the client's dataChannel as one UDP datagram (the chunk's
// bytes, no header) on its own connected socket, and answers every
// end-of-song marker with an ANNOUNCE of the song name the session last
// handed over songChannel (empty until then) on the control connection.
// While it waits, chunks are sent on its behalf without waking it (see
// data_channel.h); it runs only for markers, song names and datagrams that
// could not go out at once, which it sends itself, waiting for room when the
// socket's buffer is full rather than dropping them.
//
// It ends when StopForwarder closes its channels (the session does so once
// DisconnectStation has returned), or should anything inside it throw: it
// then removes `addr`'s Channels entry if that still holds its own
// dataChannel, and closes its socket. If it is inside an ANNOUNCE write to a
// client that does not read, closing `conn` lets that write fail.
//
// Thread-safety: runs on the server's one event loop, like its session; the
// registry must outlive it.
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

#include "pkg/base/error.h"
#include "pkg/server/channet.h"
#include "pkg/server/control_conn.h"
#include "pkg/server/data_channel.h"

namespace velmora::server {

// An IPv4 UDP socket connected to `udpAddress`'s IP (an IPv4 or IPv4-mapped
// address) at `udpPort`, in non-blocking mode; the local address and port
// are the system's choice. Opening it is a step of its own so that a
// failure ends the session before anything is registered or started.
// The error text reads like "connect 255.255.255.255:5000: permission denied".
base::Result<asio::ip::udp::socket> OpenForwarderSocket(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& udpAddress, uint16_t udpPort);

// Forwards until StopForwarder. Failed datagram sends other than a full
// buffer, and failed ANNOUNCE writes, are ignored.
asio::awaitable<void> handleUDPConnection(std::shared_ptr<ControlConn> conn, asio::ip::udp::socket socket,
                                          DataChannel dataChannel, SongChannel songChannel, ChanNet& registry,
                                          AddrID addr);

// Tells the forwarder fed by these channels to end. Idempotent.
void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_FORWARDER_H_
