// DatagramIntake: the listeners' UDP sockets, and the one reader that takes
// in whatever arrives on any of them.
//
// Open gives a listener a socket of its own, bound to a port the kernel
// picks (the port its HELLO names) on the one local address the server's
// datagrams come to: the address the control connections leave from. A
// socket bound to any address would cost every datagram's sender a second
// lookup, which on loopback is paid on the server's CPU. Every socket sits
// in one epoll set, which Poll waits on: one wake-up serves many sockets,
// which matters at thousands of listeners. The set is waited on directly,
// between turns of the event loop, not through the event loop's own epoll:
// a set inside another costs every arriving datagram a second wake-up
// callback, which on loopback the server's CPU pays too. Each datagram goes
// to the sink with the time the kernel stamped on it as it arrived, so that
// lateness does not include the time this process takes to get round to
// reading it.
//
// A wake-up reads at most a few datagrams from each ready socket before it
// turns to the next, so that one busy listener cannot hold up the rest;
// whatever is left wakes the set again. Each socket's receive buffer holds a few seconds of
// the stream, should this process fall behind on a busy machine: a datagram
// the kernel dropped here would count as one the server lost.
//
// Thread-safety: none. Open and Poll run on one thread, which calls the
// sink.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_INTAKE_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_INTAKE_H_

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/unique_fd.h"

namespace velmora::loadgen {

// Now on the clock that arrivals are stamped with (CLOCK_REALTIME), in
// nanoseconds since the epoch.
int64_t RealtimeNs();

// The local IPv4 address (network order) this machine sends from to reach
// `server`, as a connection to it would; or why it has none.
base::Result<in_addr_t> LocalAddressTowards(const sockaddr_in& server);

class DatagramIntake {
 public:
  // Called for each datagram: the listener it came to, its bytes (valid only
  // during the call), and when it arrived (see RealtimeNs).
  using Sink = std::function<void(int listener, std::span<const uint8_t> data, int64_t arrivalNs)>;

  // An intake for listeners 0 to `listeners` - 1, whose sockets bind to
  // `local` (network order). Fails when the epoll set cannot be made.
  static base::Result<std::unique_ptr<DatagramIntake>> Create(int listeners, in_addr_t local, Sink sink);

  DatagramIntake(const DatagramIntake&) = delete;
  DatagramIntake& operator=(const DatagramIntake&) = delete;

  // Opens the socket of `listener` (once each): its UDP port, or why not.
  base::Result<uint16_t> Open(int listener);

  // Waits up to `timeoutMs` (0: not at all) for datagrams, and reads what
  // the sockets that have some hold.
  void Poll(int timeoutMs);

 private:
  DatagramIntake(base::UniqueFd epoll, int listeners, in_addr_t local, Sink sink);

  // Reads what `listener`'s socket holds, a few datagrams at most.
  void Drain(int listener);

  base::UniqueFd epoll_;
  const in_addr_t local_;
  std::vector<base::UniqueFd> sockets_;  // by listener; invalid until opened
  Sink sink_;
};

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_INTAKE_H_
