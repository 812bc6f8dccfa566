// The server's live figures, for the status page and for Prometheus: per
// station (listeners, chunks, datagrams, wraps, fan-out time per tick) and
// per process (sessions, accept errors, log lines waiting, whether datagrams
// go through io_uring, start time).
//
// Counting must cost the data path next to nothing. Every figure has one
// writer, the event-loop thread that owns what it counts: a station's
// figures are written by its broadcaster, once per tick or per request, and
// the process's by the sessions and the listener, once per event. Each is an
// atomic that its writer updates with a plain load and store, never a
// read-modify-write and never a lock. Any other thread (the status page's)
// reads them through Snapshot(). A snapshot is not one instant: figures read
// a moment apart may disagree by the events in between. A histogram's count
// is taken from its own buckets, so those always agree.
//
// Thread-safety: the Record*, Count* and Set* calls come from the one thread
// that owns the figure (in the server, the event loop); AddStation and
// Snapshot may be called from any thread.
#ifndef VELMORA_PKG_SERVER_METRICS_H_
#define VELMORA_PKG_SERVER_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/netio/send_tally.h"
#include "pkg/server/channet.h"

namespace velmora::server {

// Upper bounds, in seconds, of the fan-out histogram's buckets (an implicit
// last one holds the rest). They bracket the 62 ms tick: a fan-out past
// 0.062 s has made its station late.
inline constexpr std::array<double, 11> kFanOutBuckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.031,
                                                          0.062, 0.124, 0.25,  0.5,  1.0};

// A value with one writing thread and any number of readers.
class SingleWriterCount {
 public:
  void Add(uint64_t n) { Set(Read() + n); }
  void Set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
  uint64_t Read() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

struct HistogramSnapshot {
  // cumulative[i]: observations <= kFanOutBuckets[i]; count: all of them.
  std::array<uint64_t, kFanOutBuckets.size()> cumulative{};
  uint64_t count = 0;
  double sum = 0;  // seconds
};

struct StationSnapshot {
  StationID id = 0;
  std::string song;  // valid UTF-8
  uint64_t listeners = 0;
  uint64_t chunks = 0;  // chunks played, one per tick with data
  uint64_t datagramsSent = 0;
  uint64_t datagramsFailed = 0;
  uint64_t datagramsWaited = 0;
  uint64_t wraps = 0;  // end-of-song markers: the song started over
  HistogramSnapshot fanOut;
  double fanOutLast = 0;  // seconds, the latest tick's
  double fanOutPeak = 0;  // seconds, the longest of the last 2 to 4 seconds
};

class StationMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  // `song` is shown as valid UTF-8: a byte that is not becomes U+FFFD.
  StationMetrics(StationID id, std::string_view song);
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  void SetListeners(size_t n) { listeners_.Set(n); }
  void RecordChunk() { chunks_.Add(1); }
  void RecordWrap() { wraps_.Add(1); }
  // One tick's fan-out: from the tick's due time to the moment its last
  // send was handed to the kernel.
  // `tally` counts what its datagrams came to: handed to the kernel, failed,
  // or sent once room came.
  void RecordFanOut(const netio::SendTally& tally, Clock::time_point due, Clock::time_point done);

  StationSnapshot Snapshot() const;

 private:
  const StationID id_;
  const std::string song_;
  SingleWriterCount listeners_, chunks_, sent_, failed_, waited_, wraps_;
  // Observations per bucket (not cumulative); the last is past every bound.
  std::array<SingleWriterCount, kFanOutBuckets.size() + 1> buckets_;
  SingleWriterCount sumNanos_, lastNanos_, peakNanos_;
  // The writer's own: the longest fan-out of the current and the previous
  // two-second window.
  Clock::time_point windowStart_{};
  int64_t windowPeak_ = 0;
  int64_t previousPeak_ = 0;
};

// Why a session ended.
enum class SessionEnd : uint8_t {
  kClientClosed,    // the client closed its connection
  kTimeout,         // a command did not arrive in time
  kReadError,       // reading failed (a reset, say)
  kInvalidCommand,  // a malformed or unexpected command, an invalid station
  kProxyHeader,     // a trusted balancer's header was missing or bad
  kUdpSetup,        // the stream's socket could not be set up
  kStationLost,     // tuned, yet no longer in the directory
  kInternal,        // an unexpected failure inside the server
};
inline constexpr size_t kSessionEndReasons = 8;

// The label value: "client_closed", "timeout", ...
std::string_view SessionEndName(SessionEnd reason);

// The reason for a session ended by CommandReader's error `text`: "EOF" is
// the client closing, "... i/o timeout" a time limit, any other "read tcp
// ..." a failed read, and anything else a malformed command.
SessionEnd SessionEndOfReadError(std::string_view text);

struct MetricsSnapshot {
  std::vector<StationSnapshot> stations;  // in the order they were added
  uint64_t sessionsStarted = 0;
  uint64_t sessionsOpen = 0;
  std::array<uint64_t, kSessionEndReasons> sessionsEnded{};  // by SessionEnd
  uint64_t acceptErrors = 0;
  uint64_t logLinesWaiting = 0;
  bool datagramsViaIoUring = false;
  double startTime = 0;  // seconds since the Unix epoch
  double uptime = 0;     // seconds
};

class ServerMetrics {
 public:
  ServerMetrics();  // the start time is now
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // A new station's figures, which live as long as this object.
  StationMetrics& AddStation(StationID id, std::string_view song) EXCLUDES(mu_);

  void CountSessionStart() { sessionsStarted_.Add(1); }
  void CountSessionEnd(SessionEnd reason) { sessionsEnded_[static_cast<size_t>(reason)].Add(1); }
  void CountAcceptError() { acceptErrors_.Add(1); }
  void SetDatagramsViaIoUring(bool on) { ioUring_.Set(on ? 1 : 0); }

  // Every figure, and the log lines now waiting to be written.
  MetricsSnapshot Snapshot() const EXCLUDES(mu_);

 private:
  const std::chrono::system_clock::time_point startWall_;
  const std::chrono::steady_clock::time_point startSteady_;
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<StationMetrics>> stations_ GUARDED_BY(mu_);
  SingleWriterCount sessionsStarted_, acceptErrors_, ioUring_;
  std::array<SingleWriterCount, kSessionEndReasons> sessionsEnded_;
};

// The process's figures, made on first use and never destroyed (the status
// page's thread reads them until the process ends).
ServerMetrics& Metrics();

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_METRICS_H_
