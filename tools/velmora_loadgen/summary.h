// The figures of a load run: how they are summed up from what the listeners
// saw, and how they read, as text on standard output and as JSON (whose
// field names the benchmark's tables read). Kept apart from the event loop
// so that all of it can be tested without a server.
//
// Thread-safety: plain values and functions.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/velmora_loadgen/station_tally.h"
#include "tools/velmora_loadgen/stream_verifier.h"

namespace velmora::loadgen {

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
  uint64_t chunks = 0;                // chunks the stations sent in the window
  double chunksPerStationSecond = 0;  // a station's pace; the tick allows 1000/62
  uint64_t bytesVerified = 0;         // over the whole run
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

// The spread of `us`, in microseconds each: its median, 99th percentile and
// maximum, in milliseconds.
Spread SpreadOf(std::vector<uint32_t> us);

// Adds what one tuned listener's verifier found to `f`; `silent`: the
// listener never received a datagram of its station.
void AddListener(const StreamVerifier& verifier, bool silent, Figures* f);

// Completes `f` once every listener is added and the window's chunks are
// settled into `totals`: delivery, lateness and the inter-arrival spread,
// the pace of a station (over `streams`, every server's stream of every
// station), and, when the server was sampled, its CPU time per datagram and
// per listener-second and its memory per client.
void Complete(TallyTotals totals, size_t streams, std::vector<uint32_t> interArrivalUs, Figures* f);

// How a group got in: when the last WELCOME and the last tuning ANNOUNCE
// came, and, when not everyone got that far, how many did.
//   "1.250 s to the last WELCOME, 2.500 s to the last ANNOUNCE"
//   "9430 of 9500 welcomed, the last after 75.000 s; 9400 of 9500 tuned, the last after 76.000 s"
std::string ArrivalText(const Arrival& a);

// The figures as the load generator prints them: one line each, ending in
// the verdict.
std::string FiguresText(const Figures& f);

// The figures as one JSON object (--json).
std::string FiguresJson(const Figures& f);

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_
