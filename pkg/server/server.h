// The server's bootstrap and the names every task shares.
//
// RunServer expands the file patterns into stations, registers them in a
// ChanNet, starts every task on an Asio io_context and waits on errorChannel
// for the one value that stops the server.
#ifndef VELMORA_PKG_SERVER_SERVER_H_
#define VELMORA_PKG_SERVER_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/channel/channel.h"
#include "pkg/message/error.h"

namespace velmora::server {

// Carries the one value that stops the server: an error, or none (the
// operator's "q").
using ErrorChannel = channel::Channel<MaybeError>;

// Carries the song name of the station a listener has just tuned to.
using SongChannel = channel::Channel<std::string>;

// Runs the server until it stops; returns the process exit status.
int RunServer(int64_t port, const std::vector<std::string>& patterns);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_SERVER_H_
