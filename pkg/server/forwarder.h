// Listener forwarder: one per client past HELLO. It sends every chunk its
// station hands to the client's DataChannel as one UDP datagram (the chunk's
// bytes, no header) to the client's address at its announced port, and
// answers every end-of-song marker with an ANNOUNCE, on the control
// connection, of the song name last handed over its SongChannel (empty
// until then). Datagrams leave through the event loop's shared
// DatagramBatch, which waits for room rather than drop one.
//
// It ends when StopForwarder closes its channels (its session does so once
// DisconnectStation has returned), or should anything inside it throw; it
// then removes `addr`'s Channels entry if that still holds its own
// DataChannel. Closing `conn` ends an ANNOUNCE write to a client that does
// not read.
//
// Thread-safety: runs on its session's executor, on the server's one event
// loop, whose thread must have a DatagramBatch installed; the registry must
// outlive it.
#ifndef VELMORA_PKG_SERVER_FORWARDER_H_
#define VELMORA_PKG_SERVER_FORWARDER_H_

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/server/channet.h"
#include "pkg/server/control_conn.h"
#include "pkg/server/data_channel.h"

namespace velmora::server {

// The IPv4 address a listener's datagrams go to: `ip` itself, or the IPv4
// address inside an IPv4-mapped one. Fails for an address that datagrams
// from the server's socket can never reach, naming it with `udpPort`:
// "sendto ::1:5000: address family not supported by protocol", or
// "sendto 255.255.255.255:5000: permission denied" (broadcast needs a
// permission the server never asks for).
base::Result<asio::ip::address_v4> StreamAddress(const asio::ip::address& ip, uint16_t udpPort);

// Forwards until StopForwarder. Datagrams refused for their destination,
// and failed ANNOUNCE writes, are ignored.
asio::awaitable<void> handleUDPConnection(std::shared_ptr<ControlConn> conn, DataChannel dataChannel,
                                          SongChannel songChannel, ChanNet& registry, AddrID addr);

// Tells the forwarder fed by these channels to end. Idempotent.
void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_FORWARDER_H_
