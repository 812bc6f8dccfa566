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
// Thread-safety: Run drives a single-threaded io_context of its own; one
// Loadgen per thread.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::loadgen {

struct Options {
  std::string host;
  std::string port;
  int clients = 1;
  int join = 0;              // listeners that connect at once as the window opens
  int stations = 0;          // 0: every station the server has
  double duration = 10;      // seconds of measurement
  double connectRate = 0;    // new connections per second; 0: all at once
  double settle = 2;         // seconds between connecting and measuring
  int serverPid = 0;         // 0: do not sample the server
  std::string serverDir;     // where song names resolve; "" = the server's cwd, or "."
  bool progress = false;     // show progress on standard error
};

// How one group of listeners got in: those connected first, or those that
// joined while the first streamed. Times run from the group's start.
struct Arrival {
  int clients = 0;
  int welcomed = 0, tuned = 0;
  double lastWelcomeSeconds = 0;  // to the group's last WELCOME so far
  double lastTuneSeconds = 0;     // to its last ANNOUNCE answering SET_STATION
};

// Distribution of a quantity, in milliseconds.
struct Spread {
  uint64_t samples = 0;
  double p50 = 0, p99 = 0, max = 0;
};

struct Figures {
  int clients = 0;  // every listener, of both groups
  int stations = 0;
  int connected = 0, welcomed = 0, tuned = 0;  // of both groups
  int connectFailures = 0, closedByServer = 0, invalidCommands = 0;
  Arrival first;  // the listeners connected before the window
  Arrival join;   // those that joined as it opened
  double windowSeconds = 0;
  int silent = 0;  // tuned, but never received a datagram
  // Datagrams in the window: each chunk a station sent is expected by every
  // listener that had joined the station's stream by then.
  uint64_t expected = 0, received = 0;
  uint64_t chunks = 0;                  // chunks the stations sent in the window
  double chunksPerStationSecond = 0;    // a station's pace; the tick allows 1000/62
  uint64_t bytesVerified = 0;           // over the whole run
  uint64_t holes = 0, missingBytes = 0, late = 0, duplicates = 0, foreign = 0;
  uint64_t wraps = 0, missingAnnounces = 0, extraAnnounces = 0;
  // Packets this machine's kernel dropped during the run (every process's,
  // not only the server's): for full UDP receive buffers, for a full backlog.
  int64_t rcvbufDrops = 0, backlogDrops = 0;
  Spread lateness;      // arrival minus the same chunk's first arrival
  Spread interArrival;  // between one listener's consecutive datagrams
  bool serverSampled = false;
  double serverCpuSeconds = 0;  // during the window
  double cpuUsPerDatagram = 0;
  double cpuUsPerListenerSecond = 0;
  int64_t idleRssBytes = 0, loadedRssBytes = 0;
  double rssBytesPerClient = 0;
  std::vector<std::string> notes;  // first few errors met
  // Everything delivered and verified.
  bool Clean() const;
};

// Runs the whole load test. Fails (with the reason in notes and no figures)
// only when it cannot start.
Figures Run(const Options& options);

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_LOADGEN_H_
