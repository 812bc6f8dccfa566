// Listener forwarder: one per client past HELLO. It sends every chunk its
// station hands to the client's DataChannel as one UDP datagram (the chunk's
// bytes, no header) to the client's address at its announced port, and
// answers every end-of-song marker with an ANNOUNCE, on the control
// connection, of the song name last handed over its SongChannel (empty
// until then). Datagrams leave through the event loop's shared
// DatagramBatch, which waits for room rather than drop one.
//
// A forwarder is a small state object attached to its DataChannel, not a
// task of its own: between hand-offs it costs no coroutine frame and no
// pending operation. Most chunks never reach it at all (see
// data_channel.h); what does (a marker, a song name, a chunk that came while
// it was busy) it handles at once, writing or sending in a short task of
// its own while the channel holds further hand-offs back.
//
// It ends once StopForwarder has closed its channel (its session does so
// once DisconnectStation has returned) and no step of its is under way, or
// should a step fail unexpectedly; it then removes its AddrID's Channels
// entry if that still holds its own DataChannel. Closing the connection
// ends an ANNOUNCE write to a client that does not read.
//
// Thread-safety: runs on the connection's executor, on the server's one
// event loop, whose thread must have a DatagramBatch installed. The
// connection, the registry and the AddrID must outlive it; its owner stays
// alive while a step of its is under way (see Start).
#ifndef VELMORA_PKG_SERVER_FORWARDER_H_
#define VELMORA_PKG_SERVER_FORWARDER_H_

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>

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

class Forwarder final : public ForwarderSteps {
 public:
  // A forwarder for the listener `addr`, announcing on `conn`.
  Forwarder(ControlConn& conn, ChanNet& registry, const AddrID& addr) : conn_(conn), registry_(registry), addr_(addr) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Attaches to `dataChannel` and starts forwarding. `owner` is the object
  // this forwarder lives in: each step that outlasts its hand-off keeps it
  // alive until done.
  void Start(DataChannel dataChannel, std::weak_ptr<void> owner);

  // Whether it has not ended yet.
  bool running() const { return running_; }

  bool TakeMarker() override;
  void TakeSong(std::string name) override;
  bool TakeChunk(Packet chunk, netio::SendTally* tally) override;
  void Ended() override;

 private:
  // Runs `step` as a short task; once it is done the forwarder is idle
  // again, or, should it have thrown, over.
  void RunStep(asio::awaitable<void> step);

  ControlConn& conn_;
  ChanNet& registry_;
  const AddrID& addr_;
  DataChannel dataChannel_;
  std::weak_ptr<void> owner_;
  std::string songName_;
  bool running_ = false;
};

// The listener forwarder task: starts `forwarder` on `dataChannel`. The
// task then runs, as a state object, until StopForwarder.
void handleUDPConnection(Forwarder& forwarder, DataChannel dataChannel, std::weak_ptr<void> owner);

// Tells the forwarder fed by these channels to end. Idempotent.
void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel);

// Tests only: while set, every step a forwarder on this thread starts
// throws, as an unexpected failure inside it would.
void FailForwarderStepsForTesting(bool fail);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_FORWARDER_H_
