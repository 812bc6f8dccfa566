#include "tools/velmora_floor/runner.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace velmora::floors {
namespace {

int64_t Now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(int64_t monotonicNs) {
  timespec ts{static_cast<time_t>(monotonicNs / 1'000'000'000), static_cast<long>(monotonicNs % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

FloorFigures RunFloor(const std::string& kind, Drainer& drainer, const FloorOptions& floorOptions,
                      const RunOptions& runOptions) {
  FloorFigures f;
  f.kind = kind;
  f.listeners = static_cast<int64_t>(drainer.ports().size());
  auto opened = OpenFloor(kind, drainer.ports(), floorOptions);
  if (!opened.ok()) {
    f.error = opened.error().text;
    return f;
  }
  Floor& floor = *opened.value();
  f.available = true;
  f.setup = floor.Setup();
  auto before = drainer.Received();
  if (!before.ok()) {
    f.error = before.error().text;
    return f;
  }

  const std::vector<uint8_t> payload(runOptions.datagramBytes, 0x5A);
  const int64_t tickNs = runOptions.tick.count();
  std::vector<int64_t> fanoutNs;
  fanoutNs.reserve(static_cast<size_t>(runOptions.ticks));
  // CPU is counted over whole tick periods, as a server's is over its
  // window: from the first measured tick's start to the start of the slot
  // after the last, so that what the kernel does for a fan-out after the
  // send calls return (freeing sent buffers, waking receivers) and the
  // wake-up for each tick count too.
  int64_t cpuStart = 0;
  int64_t next = Now(CLOCK_MONOTONIC);
  const int64_t start = next;
  for (int64_t t = 0; t < runOptions.warmupTicks + runOptions.ticks; ++t) {
    SleepUntil(next);
    const bool measured = t >= runOptions.warmupTicks;
    if (t == runOptions.warmupTicks) cpuStart = Now(CLOCK_THREAD_CPUTIME_ID);
    SendCounts counts;
    const int64_t wall0 = Now(CLOCK_MONOTONIC);
    base::MaybeError failed = floor.SendTick(payload, &counts);
    const int64_t wall1 = Now(CLOCK_MONOTONIC);
    f.sentAll += counts.sent;
    if (failed) {
      f.error = failed->text;
      break;
    }
    if (measured) {
      fanoutNs.push_back(wall1 - wall0);
      f.counts += counts;
      ++f.ticks;
    }
    // A late tick starts the next slot at once but does not try to catch up.
    next = std::max(next + tickNs, wall1);
  }
  SleepUntil(next);
  const int64_t cpuNs = f.ticks > 0 ? Now(CLOCK_THREAD_CPUTIME_ID) - cpuStart : 0;
  f.wallSeconds = static_cast<double>(Now(CLOCK_MONOTONIC) - start) / 1e9;
  auto after = drainer.Received();
  if (after.ok()) {
    f.received = after.value() - before.value();
  } else if (f.error.empty()) {
    f.error = after.error().text;
  }

  f.datagrams = f.ticks * f.listeners;
  f.cpuSeconds = static_cast<double>(cpuNs) / 1e9;
  if (f.datagrams > 0) {
    f.cpuUsPerDatagram = static_cast<double>(cpuNs) / 1e3 / static_cast<double>(f.datagrams);
    f.cpuUsPerListenerSecond = f.cpuUsPerDatagram * 1e9 / static_cast<double>(tickNs);
  }
  if (!fanoutNs.empty()) {
    int64_t sum = 0;
    for (int64_t ns : fanoutNs) {
      sum += ns;
      if (ns > tickNs) ++f.overruns;
    }
    f.fanoutMeanMs = static_cast<double>(sum) / 1e6 / static_cast<double>(fanoutNs.size());
    f.fanoutMaxMs = static_cast<double>(*std::max_element(fanoutNs.begin(), fanoutNs.end())) / 1e6;
  }
  return f;
}

}  // namespace velmora::floors
