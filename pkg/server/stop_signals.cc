// A thread that waits in sigwait(2), rather than a signal handler: flushing
// the log takes locks and waits on a condition variable, none of which a
// handler may do, and the thread needs nothing from the event loop, which
// may be the very thing that is stuck.
#include "pkg/server/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "pkg/server/output.h"

namespace velmora::server {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void EndBy(int sig) {
  FlushOutput(kStopGrace);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);  // delivered before raise returns: the default action ends the process
  ::_exit(128 + sig);
}

}  // namespace

void HandleStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      ::pthread_setname_np(::pthread_self(), "velmora-signal");
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) EndBy(sig);
      }
    }).detach();
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace velmora::server
