#include "tools/velmora_loadgen/station_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora::loadgen {
namespace {

constexpr int64_t kMs = 1'000'000;

// A station of ten full chunks: a song lasts eleven ticks.
class StationTallyTest : public ::testing::Test {
 protected:
  StationTally tally_{std::make_shared<StationFile>(std::vector<uint8_t>(10 * kChunkSize))};
  static constexpr uint64_t kSong = 10 * kChunkSize;
};

TEST_F(StationTallyTest, PlacesLateJoinersInTheRightCycle) {
  const int64_t t0 = 1'000 * kMs;
  EXPECT_EQ(tally_.Join(3 * kChunkSize, t0), 3 * kChunkSize);  // the first sets the stream
  tally_.Arrive(3 * kChunkSize, t0);
  struct Case {
    const char* name;
    uint64_t offset;
    int64_t ticksLater;
    uint64_t want;
  };
  // Twenty ticks on, the stream has run about 18.2 chunks further: into the
  // third cycle, at chunk 1.
  const std::vector<Case> cases = {
      {"same chunk, a little late", 3 * kChunkSize, 0, 3 * kChunkSize},
      {"next chunk of the same cycle", 4 * kChunkSize, 1, 4 * kChunkSize},
      {"two cycles on", 1 * kChunkSize, 20, 2 * kSong + 1 * kChunkSize},
      {"a chunk behind the estimate", 0, 20, 2 * kSong},
      {"a chunk ahead, just before the wrap", 9 * kChunkSize, 19, 1 * kSong + 9 * kChunkSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tally_.Join(c.offset, t0 + c.ticksLater * kTickNs + 5 * kMs), c.want) << c.name;
  }
}

TEST_F(StationTallyTest, SettlesLatenessAndDeliveryPerChunk) {
  const int64_t t0 = 1'000 * kMs;
  // Listener A joins at chunk 0, listener B at chunk 1.
  tally_.Join(0, t0);
  tally_.Arrive(0, t0);
  tally_.Join(kChunkSize, t0 + kTickNs + 3 * kMs);
  // Chunk 1: B is read first but A got it 3 ms earlier.
  tally_.Arrive(kChunkSize, t0 + kTickNs + 3 * kMs);
  tally_.Arrive(kChunkSize, t0 + kTickNs);
  // Chunk 2: only B got it.
  tally_.Arrive(2 * kChunkSize, t0 + 2 * kTickNs + 1 * kMs);
  // Chunk 3 comes later, after the window.
  tally_.Arrive(3 * kChunkSize, t0 + 10 * kTickNs);

  TallyTotals totals;
  // Not yet old enough: nothing settles.
  tally_.Settle(t0, t0, t0 + 5 * kTickNs, &totals);
  EXPECT_EQ(totals.chunks, 0u);

  tally_.Settle(t0 + 20 * kTickNs, t0, t0 + 5 * kTickNs, &totals);
  EXPECT_EQ(totals.chunks, 3u);    // chunk 3 lies outside the window
  EXPECT_EQ(totals.expected, 5u);  // A for chunk 0; A and B for chunks 1 and 2
  EXPECT_EQ(totals.received, 4u);  // A missed chunk 2
  std::sort(totals.latenessUs.begin(), totals.latenessUs.end());
  EXPECT_EQ(totals.latenessUs, (std::vector<uint32_t>{0, 0, 0, 3000}));

  // Settled chunks are gone.
  TallyTotals again;
  tally_.Settle(t0 + 100 * kTickNs, 0, t0 + 100 * kTickNs, &again);
  EXPECT_EQ(again.chunks, 0u);
}

// Two servers behind a balancer play the same file at their own positions:
// a listener belongs to the stream near which its first datagram lies.
TEST(StationTallyStreamsTest, TellsStreamsApart) {
  // A song of 100 chunks lasts 101 ticks, about 6.3 s.
  StationTally stream(std::make_shared<StationFile>(std::vector<uint8_t>(100 * kChunkSize)));
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t t0 = 1'000 * kMs;
  EXPECT_TRUE(stream.Fits(50 * kChunkSize, t0, kSecond)) << "an empty stream takes anyone";
  stream.Join(0, t0);
  stream.Arrive(0, t0);
  struct Case {
    const char* name;
    uint64_t offset;
    int64_t ticksLater;
    int64_t tolerance;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"same chunk", 0, 0, kSecond, true},
      {"a chunk behind, a little late", 0, 1, kSecond, true},
      {"ten ticks on", 10 * kChunkSize, 10, kSecond, true},
      {"a cycle on", 0, 101, kSecond, true},
      {"half a song away", 50 * kChunkSize, 0, kSecond, false},
      {"half a song away, with room for it", 50 * kChunkSize, 0, 4 * kSecond, true},
      {"20 chunks behind", 80 * kChunkSize, 0, kSecond, false},
      {"12 chunks ahead", 12 * kChunkSize, 0, kSecond, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream.Fits(c.offset, t0 + c.ticksLater * kTickNs, c.tolerance), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace velmora::loadgen
