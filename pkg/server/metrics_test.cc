/*
 * Tests the metrics: bucket placement at and around each bound, sums and counts, the UTF-8 song
 * name, the rolling peak, how session ends are sorted and labelled, the process totals, and
 * snapshots taken on one thread while another writes.
 */
#include "pkg/server/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using Clock = StationMetrics::Clock;

// Where a fan-out lands: in the first bucket whose bound it does not pass.
TEST(StationMetricsTest, FanOutsLandInTheFirstBucketTheyDoNotPass) {
  struct Case {
    Clock::duration took;
    size_t firstBucket;  // index into kFanOutBuckets; its size: past every bound
  };
  // 62 ms equals the bound 0.062 and so falls in bucket 6. 2 s passes every bound and gets index
  // 11, so all eleven cumulative entries stay 0 while the count is 1.
  const Case cases[] = {
      {0ns, 0},  {1ms, 0},    {1ms + 1ns, 1}, {4ms, 2}, {62ms, 6},
      {63ms, 7}, {999ms, 10}, {1s, 10},       {2s, 11}, {-5ms, 0},  // a tick taken early took no time
  };
  for (const Case& c : cases) {
    StationMetrics m(0, "a.mp3");
    const Clock::time_point due = Clock::now();
    m.RecordFanOut({}, due, due + c.took);
    const StationSnapshot s = m.Snapshot();
    const auto ms = std::chrono::duration<double, std::milli>(c.took).count();
    for (size_t i = 0; i < kFanOutBuckets.size(); ++i) {
      EXPECT_EQ(s.fanOut.cumulative[i], i >= c.firstBucket ? 1u : 0u) << ms << " ms, bucket " << i;
    }
    EXPECT_EQ(s.fanOut.count, 1u) << ms << " ms";
    // A fan-out done 5 ms before its due time is clamped to 0, so the sum and the latest value are
    // both 0.
    EXPECT_DOUBLE_EQ(s.fanOut.sum, std::max(0.0, ms / 1000)) << ms << " ms";
    EXPECT_DOUBLE_EQ(s.fanOutLast, std::max(0.0, ms / 1000)) << ms << " ms";
  }
}

TEST(StationMetricsTest, CountsAndSumsWhatItIsTold) {
  StationMetrics m(7, "songs/seven.mp3");
  const Clock::time_point due = Clock::now();
  m.SetListeners(3);
  m.RecordChunk();
  // The two fan-outs take 2 ms and 4 ms, so the expected sum is 0.006 s and the latest value 0.004
  // s. The tallies add up field by field to 5, 1 and 1.
  m.RecordFanOut({3, 0, 0}, due, due + 2ms);
  m.RecordChunk();
  m.RecordFanOut({2, 1, 1}, due + 62ms, due + 66ms);
  m.RecordWrap();
  m.SetListeners(2);
  const StationSnapshot s = m.Snapshot();
  EXPECT_EQ(s.id, 7);
  EXPECT_EQ(s.song, "songs/seven.mp3");
  EXPECT_EQ(s.listeners, 2u);
  EXPECT_EQ(s.chunks, 2u);
  EXPECT_EQ(s.wraps, 1u);
  EXPECT_EQ(s.datagramsSent, 5u);
  EXPECT_EQ(s.datagramsFailed, 1u);
  EXPECT_EQ(s.datagramsWaited, 1u);
  EXPECT_EQ(s.fanOut.count, 2u);
  EXPECT_NEAR(s.fanOut.sum, 0.006, 1e-12);
  EXPECT_NEAR(s.fanOutLast, 0.004, 1e-12);
}

TEST(StationMetricsTest, SongIsShownAsValidUtf8) {
  StationMetrics m(0, "bad\xFF.mp3");
  EXPECT_EQ(m.Snapshot().song, "bad\xEF\xBF\xBD.mp3");
}

// The peak is the longest fan-out of the two-second window under way and
// the one before it, so a slow tick shows for 2 to 4 seconds and then goes.
TEST(StationMetricsTest, PeakCoversTheCurrentAndThePreviousWindow) {
  StationMetrics m(0, "a.mp3");
  const Clock::time_point t0 = Clock::now();
  const auto record = [&](Clock::duration at, Clock::duration took) {
    // The fan-out is due `took` before `at` and done at `at`, so each call records exactly `took`
    // ending at `at`.
    m.RecordFanOut({}, t0 + at - took, t0 + at);
    return m.Snapshot().fanOutPeak;
  };
  EXPECT_DOUBLE_EQ(record(0ms, 5ms), 0.005);
  EXPECT_DOUBLE_EQ(record(1000ms, 3ms), 0.005) << "same window";
  // At 2500 ms, 2.5 s have passed since the window opened at 0, so a new window begins and the 5
  // ms peak becomes the previous one.
  EXPECT_DOUBLE_EQ(record(2500ms, 1ms), 0.005) << "the previous window's peak still counts";
  // At 4600 ms, 2.1 s have passed since 2500 ms, so the window rolls again. The previous peak is
  // now 1 ms, and the result is max(2 ms, 1 ms).
  EXPECT_DOUBLE_EQ(record(4600ms, 2ms), 0.002) << "the 5 ms fan-out is two windows back";
  // 5.4 s after the window opened at 4600 ms is at least two windows, so the previous peak is set
  // to 0.
  EXPECT_DOUBLE_EQ(record(10000ms, 500us), 0.0005) << "after a silence, nothing before it counts";
}

TEST(SessionEndTest, ReadErrorsAreToldApartByTheirText) {
  const struct {
    const char* text;
    SessionEnd want;
  } cases[] = {
      {"EOF", SessionEnd::kClientClosed},
      {"read tcp 127.0.0.1:8000->127.0.0.1:5000: i/o timeout", SessionEnd::kTimeout},
      {"read tcp 127.0.0.1:8000->127.0.0.1:5000: connection reset by peer", SessionEnd::kReadError},
      {"invalid command type", SessionEnd::kInvalidCommand},
      {"invalid data length", SessionEnd::kInvalidCommand},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionEndOfReadError(c.text), c.want) << c.text;
}

TEST(SessionEndTest, EveryReasonHasItsOwnLabelValue) {
  std::set<std::string> names;
  for (size_t i = 0; i < kSessionEndReasons; ++i) {
    const std::string name(SessionEndName(static_cast<SessionEnd>(i)));
    // Label values may hold only lowercase letters and underscores.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << name;
    names.insert(name);
  }
  // Eight distinct names mean that no two reasons share a label.
  EXPECT_EQ(names.size(), kSessionEndReasons);
}

TEST(ServerMetricsTest, ProcessFiguresAndStationsInTheOrderAdded) {
  const auto before = std::chrono::system_clock::now();
  ServerMetrics m;
  // The reference that AddStation returns is used straight away to set the listeners.
  m.AddStation(1, "b.mp3").SetListeners(4);
  m.AddStation(0, "a.mp3");
  for (int i = 0; i < 5; ++i) m.CountSessionStart();
  m.CountSessionEnd(SessionEnd::kClientClosed);
  m.CountSessionEnd(SessionEnd::kClientClosed);
  m.CountSessionEnd(SessionEnd::kTimeout);
  m.CountAcceptError();
  m.SetDatagramsViaIoUring(true);
  const MetricsSnapshot s = m.Snapshot();
  ASSERT_EQ(s.stations.size(), 2u);
  EXPECT_EQ(s.stations[0].song, "b.mp3");
  EXPECT_EQ(s.stations[0].listeners, 4u);
  EXPECT_EQ(s.stations[1].song, "a.mp3");
  EXPECT_EQ(s.sessionsStarted, 5u);
  // Five starts less three ends (two closed by the client, one timeout) leaves two open.
  EXPECT_EQ(s.sessionsOpen, 2u);
  EXPECT_EQ(s.sessionsEnded[static_cast<size_t>(SessionEnd::kClientClosed)], 2u);
  EXPECT_EQ(s.sessionsEnded[static_cast<size_t>(SessionEnd::kTimeout)], 1u);
  EXPECT_EQ(s.sessionsEnded[static_cast<size_t>(SessionEnd::kInvalidCommand)], 0u);
  EXPECT_EQ(s.acceptErrors, 1u);
  EXPECT_TRUE(s.datagramsViaIoUring);
  EXPECT_GE(s.uptime, 0.0);
  EXPECT_LT(s.uptime, 60.0);
  // startTime is only checked against the wall time taken just before construction, within a 60 s
  // tolerance.
  EXPECT_NEAR(s.startTime, std::chrono::duration<double>(before.time_since_epoch()).count(), 60.0);
}

// One thread writes as a station's loop does while another takes snapshots
// as the status page does: every snapshot is a possible state (counts only
// grow, a histogram's buckets never exceed its count), and once the writer
// stops, a snapshot sees everything it wrote.
TEST(ServerMetricsTest, SnapshotsWhileTheLoopWrites) {
  constexpr int kSnapshots = 2000;
  ServerMetrics m;
  StationMetrics& station = m.AddStation(0, "a.mp3");
  std::atomic<bool> stop{false};
  uint64_t ticks = 0;
  std::thread loop([&] {
    const Clock::time_point due = Clock::now();
    // ticks is written only by this thread; the main thread reads it only after join.
    for (; !stop.load(); ++ticks) {
      m.CountSessionStart();
      station.RecordChunk();
      // Fan-outs of 0 to 2999 µs spread across the first few buckets.
      station.RecordFanOut({2, 0, 0}, due, due + std::chrono::microseconds(ticks % 3000));
      // Listeners cycle through 0 to 6, so any snapshot, however torn, shows at most 6.
      station.SetListeners(ticks % 7);
      m.CountSessionEnd(SessionEnd::kClientClosed);
    }
  });
  uint64_t lastChunks = 0;
  for (int n = 0; n < kSnapshots; ++n) {
    const MetricsSnapshot s = m.Snapshot();
    const StationSnapshot& st = s.stations[0];
    EXPECT_GE(st.chunks, lastChunks);
    lastChunks = st.chunks;
    // Cumulative counts never fall from one bound to the next, even while buckets are being
    // written.
    for (size_t i = 1; i < kFanOutBuckets.size(); ++i) EXPECT_LE(st.fanOut.cumulative[i - 1], st.fanOut.cumulative[i]);
    EXPECT_LE(st.fanOut.cumulative.back(), st.fanOut.count);
    EXPECT_LE(st.listeners, 6u);
    // This holds because Snapshot raises the start count to at least the summed ends.
    EXPECT_LE(s.sessionsOpen, s.sessionsStarted);
  }
  stop = true;
  // join makes every relaxed store of the writer visible to the snapshot that follows.
  loop.join();
  const MetricsSnapshot s = m.Snapshot();
  // Once the writer has stopped, every figure matches the number of iterations exactly: two
  // datagrams per tick, and each started session has also ended.
  EXPECT_EQ(s.stations[0].chunks, ticks);
  EXPECT_EQ(s.stations[0].fanOut.count, ticks);
  EXPECT_EQ(s.stations[0].datagramsSent, 2 * ticks);
  EXPECT_EQ(s.sessionsStarted, ticks);
  EXPECT_EQ(s.sessionsOpen, 0u);
}

}  // namespace
}  // namespace velmora::server
