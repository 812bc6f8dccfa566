// Listener forwarder: one per client past HELLO. It sends every chunk its
// station hands to the client's DataChannel as one UDP datagram (the chunk's
// bytes, no header) on its own connected socket, and answers every
// end-of-song marker with an ANNOUNCE, on the control connection, of the
// song name last handed over its SongChannel (empty until then). A datagram
// that finds the socket's buffer full waits for room rather than being
// dropped.
//
// It ends when StopForwarder closes its channels (its session does so once
// DisconnectStation has returned), or should anything inside it throw; it
// then removes `addr`'s Channels entry if that still holds its own
// DataChannel, and closes its socket. Closing `conn` ends an ANNOUNCE write
// to a client that does not read.
//
// Thread-safety: runs on its session's executor, on the server's one event
// loop; the registry must outlive it.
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
