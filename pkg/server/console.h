// The operator console: reads commands from standard input, one per line, and
// acts on them (the rules are in console_line.h):
//
//   p        prints the station listing and "\n" on standard output
//   p WORD   writes the listing and "\n" to the file WORD, created or
//            truncated (0666 before the umask); failures are silent
//   q        hands "no error" to errorChannel, which stops the server
//
// Anything else is ignored. End of input, a read error or a line too long
// ends the console only; the server goes on running without it.
//
// Thread-safety: the console runs on a thread of its own, blocking in its
// reads. It uses the registry (safe from any thread) and reaches the event
// loop only by spawning the hand-off to errorChannel on `executor`.
#ifndef VELMORA_PKG_SERVER_CONSOLE_H_
#define VELMORA_PKG_SERVER_CONSOLE_H_

#include <asio/any_io_executor.hpp>

#include "pkg/server/channet.h"
#include "pkg/server/server.h"

namespace velmora::server {

// Starts the console thread on standard input and returns at once. The thread
// is detached and uses `registry` until the process ends, so the registry
// must live that long (it does: the process ends with _exit and never tears
// it down).
void handleStdin(ErrorChannel errorChannel, ChanNet& registry, asio::any_io_executor executor);

// The console itself: reads commands from `inputFd` until it ends and returns
// then. Blocks the calling thread; after a "q" it also waits until the
// hand-off on `executor` has been taken. Does not close `inputFd`.
void RunConsole(int inputFd, ErrorChannel errorChannel, ChanNet& registry, asio::any_io_executor executor);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CONSOLE_H_
