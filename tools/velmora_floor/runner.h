// RunFloor: drives one floor at the server's pace and measures what each
// datagram costs the sender.
//
// A tick sends one datagram to every listener; ticks start on a fixed
// schedule (every 62 ms by default), and one that overruns its slot delays
// the next rather than letting ticks bunch up. The first few ticks warm the
// caches and are not measured. The sender's CPU time is its own thread's
// (CLOCK_THREAD_CPUTIME_ID), which on loopback includes handing each datagram
// to its receiver and waking the process that waits for it.
//
// Thread-safety: runs on the caller's thread; one run at a time per Drainer.
#ifndef VELMORA_TOOLS_VELMORA_FLOOR_RUNNER_H_
#define VELMORA_TOOLS_VELMORA_FLOOR_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/velmora_floor/drainer.h"
#include "tools/velmora_floor/floor.h"

namespace velmora::floors {

struct RunOptions {
  int64_t ticks = 161;  // measured ticks (161 ≈ 10 s)
  int64_t warmupTicks = 8;
  std::chrono::nanoseconds tick = std::chrono::milliseconds(62);
  size_t datagramBytes = 1024;
};

struct FloorFigures {
  std::string kind;
  bool available = false;  // false: it could not be set up here (see error)
  std::string error;       // why it is unavailable, or why it stopped early
  std::string setup;       // how it was set up, where there is anything to say
  int64_t listeners = 0;
  int64_t ticks = 0;      // measured
  int64_t datagrams = 0;  // measured: ticks × listeners
  SendCounts counts;      // of the measured datagrams
  uint64_t sentAll = 0;   // including the warm-up
  uint64_t received = 0;  // by the drainer, including the warm-up
  double cpuSeconds = 0;
  double cpuUsPerDatagram = 0;
  double cpuUsPerListenerSecond = 0;         // at a tick's pace
  double fanoutMeanMs = 0, fanoutMaxMs = 0;  // wall time from a tick's first send to its last
  int64_t overruns = 0;                      // ticks whose fan-out took longer than a tick
  double wallSeconds = 0;
};

FloorFigures RunFloor(const std::string& kind, Drainer& drainer, const FloorOptions& floorOptions,
                      const RunOptions& runOptions);

}  // namespace velmora::floors

#endif  // VELMORA_TOOLS_VELMORA_FLOOR_RUNNER_H_
