// Loadgen: drives many listeners against a running server from one event
// loop and measures what they experience.
//
// Each listener opens a UDP socket, connects, says HELLO, tunes to a station
// (round-robin over the stations) and then verifies every datagram against
// the station's file (see StreamVerifier). Once all are connected the run
// settles briefly and then measures for a fixed window: delivery, lateness
// and pacing of datagrams, and, given the server's pid, its CPU time and
// memory. Optionally, as the window opens, a second group of listeners
// connects all at once, to see how long newcomers wait while the first
// group streams.
//
// The run's parts: the control connections and the run's course here, the
// datagrams' intake in intake.h, each listener's check in StreamVerifier and
// each station's in StationTally, and the figures, summed up and printed, in
// summary.h.
//
// Thread-safety: Run drives a single-threaded io_context of its own; one
// Loadgen per thread.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_

#include <string>

#include "tools/velmora_loadgen/summary.h"

namespace velmora::loadgen {

struct Options {
  std::string host;
  std::string port;
  int clients = 1;
  int join = 0;            // listeners that connect at once as the window opens
  int stations = 0;        // 0: every station the server has
  double duration = 10;    // seconds of measurement
  double connectRate = 0;  // new connections per second; 0: all at once
  double settle = 2;       // seconds between connecting and measuring
  int serverPid = 0;       // 0: do not sample the server
  std::string serverDir;   // where song names resolve; "" = the server's cwd, or "."
  bool progress = false;   // show progress on standard error
};

// Runs the whole load test. Fails (with the reason in notes and no figures)
// only when it cannot start.
Figures Run(const Options& options);

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_
