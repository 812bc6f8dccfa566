/*
 * Implements the figures declared in the header. StationMetrics turns each tick's fan-out time
 * into a bucket count, a running sum, the latest value and a rolling peak, all kept in
 * SingleWriterCount cells. Its Snapshot reads those cells back into a plain StationSnapshot and
 * adds the per-bucket counts up into cumulative ones. ServerMetrics holds the stations behind a
 * mutex and also keeps process-wide counters, which its Snapshot reads without the lock. Metrics()
 * hands out the one process-wide instance.
 */
#include "pkg/server/metrics.h"

#include <algorithm>

#include "pkg/base/no_destructor.h"
#include "pkg/base/utf8.h"
#include "pkg/server/output.h"

namespace velmora::server {
namespace {

using std::chrono::nanoseconds;

constexpr double kNanosPerSecond = 1e9;
// The peak covers the window under way and the one before it.
constexpr std::chrono::seconds kPeakWindow{2};

double Seconds(uint64_t nanos) { return static_cast<double>(nanos) / kNanosPerSecond; }

// The bucket bounds in nanoseconds, so that placing a fan-out compares
// integers.
constexpr std::array<int64_t, kFanOutBuckets.size()> BoundsInNanos() {
  std::array<int64_t, kFanOutBuckets.size()> out{};
  // Adding 0.5 before truncating rounds to the nearest nanosecond, so a bound whose product falls
  // a hair short of a whole number still becomes exactly 1000000, 2000000, and so on.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(kFanOutBuckets[i] * kNanosPerSecond + 0.5);
  return out;
}
constexpr std::array<int64_t, kFanOutBuckets.size()> kBoundsNanos = BoundsInNanos();

}  // namespace

StationMetrics::StationMetrics(StationID id, std::string_view song) : id_(id), song_(base::ToValidUtf8(song)) {}

void StationMetrics::RecordFanOut(const netio::SendTally& tally, Clock::time_point due, Clock::time_point done) {
  sent_.Add(tally.sent);
  failed_.Add(tally.failed);
  waited_.Add(tally.waited);
  // A tick taken before its due time (a ticker without a schedule) took no
  // time as far as lateness goes.
  const int64_t took = std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(done - due).count());
  // lower_bound finds the first bound not less than `took`, so a bound is inclusive. 1 ms (1000000
  // ns) lands in bucket 0, 1 ms + 1 ns in bucket 1, and anything past 1 s gets index 11, the extra
  // last bucket.
  const size_t bucket =
      static_cast<size_t>(std::lower_bound(kBoundsNanos.begin(), kBoundsNanos.end(), took) - kBoundsNanos.begin());
  buckets_[bucket].Add(1);
  sumNanos_.Add(static_cast<uint64_t>(took));
  lastNanos_.Set(static_cast<uint64_t>(took));

  // windowStart_ starts at the clock's epoch, so the first call always opens a window. Windows
  // start at the first tick past the old window's end, not on a fixed grid. With windows at 0 s
  // and a tick at 2.5 s, the 0 s window's peak becomes the previous peak. At 4.6 s that peak is
  // dropped.
  if (done - windowStart_ >= kPeakWindow) {
    // A station that was silent for a whole window has no previous peak.
    previousPeak_ = done - windowStart_ < 2 * kPeakWindow ? windowPeak_ : 0;
    windowPeak_ = 0;
    windowStart_ = done;
  }
  windowPeak_ = std::max(windowPeak_, took);
  peakNanos_.Set(static_cast<uint64_t>(std::max(windowPeak_, previousPeak_)));
}

StationSnapshot StationMetrics::Snapshot() const {
  StationSnapshot s;
  s.id = id_;
  s.song = song_;
  s.listeners = listeners_.Read();
  s.chunks = chunks_.Read();
  s.datagramsSent = sent_.Read();
  s.datagramsFailed = failed_.Read();
  s.datagramsWaited = waited_.Read();
  s.wraps = wraps_.Read();
  // Summing the buckets in order makes them cumulative. The last bucket, past every bound, is
  // counted only in `running`, so count is at least cumulative.back().
  uint64_t running = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].Read();
    if (i < s.fanOut.cumulative.size()) s.fanOut.cumulative[i] = running;
  }
  s.fanOut.count = running;
  s.fanOut.sum = Seconds(sumNanos_.Read());
  s.fanOutLast = Seconds(lastNanos_.Read());
  s.fanOutPeak = Seconds(peakNanos_.Read());
  return s;
}

std::string_view SessionEndName(SessionEnd reason) {
  switch (reason) {
    case SessionEnd::kClientClosed:
      return "client_closed";
    case SessionEnd::kTimeout:
      return "timeout";
    case SessionEnd::kReadError:
      return "read_error";
    case SessionEnd::kInvalidCommand:
      return "invalid_command";
    case SessionEnd::kProxyHeader:
      return "proxy_header";
    case SessionEnd::kUdpSetup:
      return "udp_setup";
    case SessionEnd::kStationLost:
      return "station_lost";
    case SessionEnd::kInternal:
      return "internal";
  }
  // Reached only for a value outside the enumerators.
  return "internal";
}

SessionEnd SessionEndOfReadError(std::string_view text) {
  if (text == "EOF") return SessionEnd::kClientClosed;
  // The prefix is checked before the timeout suffix, so a malformed-command text that happens to
  // end in ": i/o timeout" still counts as an invalid command.
  if (!text.starts_with("read tcp ")) return SessionEnd::kInvalidCommand;
  if (text.ends_with(": i/o timeout")) return SessionEnd::kTimeout;
  return SessionEnd::kReadError;
}

ServerMetrics::ServerMetrics()
    : startWall_(std::chrono::system_clock::now()), startSteady_(std::chrono::steady_clock::now()) {}

StationMetrics& ServerMetrics::AddStation(StationID id, std::string_view song) {
  // Allocated before taking the lock. The returned reference stays valid when the vector grows,
  // because only the owning pointers move.
  auto station = std::make_unique<StationMetrics>(id, song);
  StationMetrics& added = *station;
  base::MutexLock lock(mu_);
  stations_.push_back(std::move(station));
  return added;
}

MetricsSnapshot ServerMetrics::Snapshot() const {
  MetricsSnapshot s;
  {
    base::MutexLock lock(mu_);
    s.stations.reserve(stations_.size());
    for (const auto& station : stations_) s.stations.push_back(station->Snapshot());
  }
  // Figures read a moment apart may be out of step; a session is started
  // before it ends, so starts are never shown below ends.
  uint64_t ended = 0;
  for (size_t i = 0; i < kSessionEndReasons; ++i) {
    s.sessionsEnded[i] = sessionsEnded_[i].Read();
    ended += s.sessionsEnded[i];
  }
  // Without the max, reading the starts before more ends arrive could make sessionsOpen wrap below
  // zero. For example, 4 starts read and 5 ends read give 5 started and 0 open.
  s.sessionsStarted = std::max(sessionsStarted_.Read(), ended);
  s.sessionsOpen = s.sessionsStarted - ended;
  s.acceptErrors = acceptErrors_.Read();
  s.logLinesWaiting = LogLinesWaiting();
  s.datagramsViaIoUring = ioUring_.Read() != 0;
  s.startTime = std::chrono::duration<double>(startWall_.time_since_epoch()).count();
  // Uptime comes from the steady clock, so changing the wall clock does not alter it. startTime
  // shows the wall time.
  s.uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startSteady_).count();
  return s;
}

ServerMetrics& Metrics() {
  // A function-local static is initialized once, on the first call, even if several threads make
  // that call at the same time.
  static base::NoDestructor<ServerMetrics> metrics;
  return *metrics;
}

}  // namespace velmora::server
