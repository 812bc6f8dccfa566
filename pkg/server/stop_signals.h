// How the server ends on SIGINT (an interrupt at the terminal) and SIGTERM
// (a service manager's stop): within kStopGrace, whatever else is blocked.
// The log lines already handed over go out as far as the output takes them
// in that time, and then the process ends by the same signal, as if it had
// not caught it, so that whoever sent it sees the usual outcome.
//
// Thread-safety: call HandleStopSignals once, from main, before any other
// thread starts: the signals are blocked in the calling thread, every
// thread started later inherits that, and one thread of its own takes them.
#ifndef VELMORA_PKG_SERVER_STOP_SIGNALS_H_
#define VELMORA_PKG_SERVER_STOP_SIGNALS_H_

namespace velmora::server {

// Takes SIGINT and SIGTERM from here on. Should no thread start for them,
// the signals keep their default action (ending the process at once).
void HandleStopSignals();

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_STOP_SIGNALS_H_
