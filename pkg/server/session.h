// The client session: runs one client's control connection from accept to
// close. It waits up to kCommandReadTimeout (100 ms) for HELLO, answers
// WELCOME, registers the client as a listener under its AddrID (peer IPv4
// address and announced UDP port) and starts its forwarder; then it tunes
// the client on every SET_STATION and answers ANNOUNCE. A protocol violation
// or a failed read ends the session; every step is logged as "session id ID:
// ...", where ID is the peer's address until the AddrID exists and the
// AddrID from then on. The session waits until each of its lines has been
// written, so a standard output that nobody reads holds up the sessions that
// log and nothing else.
//
// A connection from a trusted load balancer (see TrustedProxies) begins with
// the balancer's PROXY protocol header, which must arrive within the first
// command's kCommandReadTimeout. The client it names then stands for the
// peer everywhere: the session id, the AddrID, the stream's destination and
// every log line. A header that names nobody (the balancer's own health
// checks) leaves the balancer as the peer, and may say HELLO but not tune:
// its SET_STATION is answered with INVALID_COMMAND and ends the session. A
// missing or bad header ends the session with "error reading proxy header:
// ..." and no WELCOME.
//
// Whatever way it ends, the session undoes what it set up, newest first:
// detach the listener from its station, stop the forwarder, print the
// farewell line, close the connection. So by the time the farewell line is
// printed the listener has gone from the listing.
//
// A session is a small state object, not a coroutine that lives as long as
// the connection: it runs short tasks for what it does (greeting a client,
// serving a command, ending), and between commands, which for a tuned
// client is nearly all of its life, it holds one pending wait on its
// connection and nothing else. Its forwarder lives inside it.
//
// Thread-safety: the session and the forwarder it starts run on the
// session's executor and share its connection, so that executor must never
// run two of its handlers at once (a single-threaded io_context, as in the
// server, or a strand). The registry must outlive the session.
#ifndef VELMORA_PKG_SERVER_SESSION_H_
#define VELMORA_PKG_SERVER_SESSION_H_

#include <asio/ip/tcp.hpp>

#include "pkg/message/command_reader.h"
#include "pkg/server/channet.h"

namespace velmora::server {

// Starts the session on `socket`, a connection accepted from `peer`, and
// returns; the session runs on the socket's executor until it ends, and the
// socket is closed then. The peer is taken from accept because a peer that
// has already reset the connection can no longer be asked for it.
// `fromBalancer`: the peer is on the trust list (see TrustedProxies for why
// nobody else may be), so the connection starts with its header.
void handleTCPConnection(message::ControlSocket socket, asio::ip::tcp::endpoint peer, ChanNet& registry,
                         bool fromBalancer);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_SESSION_H_
