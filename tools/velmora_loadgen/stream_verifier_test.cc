#include "tools/velmora_loadgen/stream_verifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora::loadgen {
namespace {

using Chunk = std::vector<uint8_t>;

// What a listener receives when it joins at chunk `first` and stays for
// `count` chunks: the file cut into 1024-byte chunks with a short last one,
// starting over at the end. Entries that are empty stand for the end-of-song
// announcement.
std::vector<Chunk> Stream(const StationFile& f, const std::vector<uint8_t>& bytes, size_t first, size_t count) {
  std::vector<Chunk> chunks;
  const size_t perSong = (f.size() + kChunkSize - 1) / kChunkSize;
  for (size_t i = first; chunks.size() < count; ++i) {
    size_t k = i % (perSong + 1);
    if (k == perSong) {
      chunks.push_back({});  // the marker: an announcement
      continue;
    }
    size_t off = k * kChunkSize;
    chunks.emplace_back(bytes.begin() + off, bytes.begin() + std::min(off + kChunkSize, f.size()));
  }
  return chunks;
}

class StreamVerifierTest : public ::testing::Test {
 protected:
  StreamVerifierTest() {
    std::mt19937 rng(7);
    bytes_.resize(5000);  // four full chunks and one of 904 bytes
    for (auto& b : bytes_) b = static_cast<uint8_t>(rng());
    file_ = std::make_shared<StationFile>(bytes_);
  }

  // Feeds `chunks` (empty ones as announcements) to a new verifier.
  StreamVerifier Feed(const std::vector<Chunk>& chunks, std::vector<Placement>* placements = nullptr) {
    StreamVerifier v(file_);
    for (const auto& c : chunks) {
      if (c.empty()) {
        v.OnAnnounce();
        continue;
      }
      uint64_t pos = 0;
      Placement p = v.OnDatagram(c, &pos);
      if (placements) placements->push_back(p);
    }
    return v;
  }

  std::vector<uint8_t> bytes_;
  std::shared_ptr<const StationFile> file_;
};

TEST_F(StreamVerifierTest, JoinsMidSongAndFollowsItAcrossWraps) {
  // Joins at the third chunk; 20 entries run through three announcements.
  auto chunks = Stream(*file_, bytes_, 2, 20);
  std::vector<Placement> placements;
  StreamVerifier v = Feed(chunks, &placements);
  for (Placement p : placements) EXPECT_EQ(p, Placement::kInOrder);
  uint64_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  const StreamCounts& c = v.counts();
  EXPECT_EQ(c.bytesVerified, bytes);
  EXPECT_EQ(c.wraps, 3u);
  EXPECT_EQ(c.announces, 3u);
  EXPECT_EQ(c.holes + c.late + c.duplicates + c.foreign, 0u);
  EXPECT_EQ(v.MissingAnnounces(), 0u);
  EXPECT_EQ(v.ExtraAnnounces(), 0u);
}

TEST_F(StreamVerifierTest, ClassifiesFaults) {
  const auto clean = Stream(*file_, bytes_, 1, 14);  // chunk 1 .. past the second wrap
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    uint64_t holes, missingBytes, late, duplicates, foreign;
  };
  auto without = [&](std::vector<size_t> drop) {
    std::vector<Chunk> out;
    for (size_t i = 0; i < clean.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) out.push_back(clean[i]);
    }
    return out;
  };
  auto swapped = clean;
  std::swap(swapped[1], swapped[2]);
  auto duplicated = clean;
  duplicated.insert(duplicated.begin() + 3, clean[2]);
  auto corrupted = clean;
  corrupted[2][100] ^= 0xFF;
  // clean[3] is the 904-byte last chunk, clean[4] the announcement, clean[5]
  // the song's start again.
  const std::vector<Case> cases = {
      {"one chunk lost", without({1}), 1, 1024, 0, 0, 0},
      {"two chunks lost apart", without({1, 7}), 2, 2048, 0, 0, 0},
      {"the short last chunk lost", without({3}), 1, 904, 0, 0, 0},
      {"the first chunk after the wrap lost", without({5}), 1, 1024, 0, 0, 0},
      {"two chunks swapped", swapped, 0, 0, 1, 0, 0},
      {"a chunk repeated", duplicated, 0, 0, 0, 1, 0},
      // Its place is then a hole as well: its bytes never arrived.
      {"a chunk corrupted", corrupted, 1, 1024, 0, 0, 1},
  };
  for (const auto& c : cases) {
    StreamVerifier v = Feed(c.chunks);
    const StreamCounts& got = v.counts();
    EXPECT_EQ(got.holes, c.holes) << c.name;
    EXPECT_EQ(got.missingBytes, c.missingBytes) << c.name;
    EXPECT_EQ(got.late, c.late) << c.name;
    EXPECT_EQ(got.duplicates, c.duplicates) << c.name;
    EXPECT_EQ(got.foreign, c.foreign) << c.name;
    EXPECT_EQ(got.wraps, 2u) << c.name;
  }
}

TEST_F(StreamVerifierTest, ChecksAnnouncementsAgainstWraps) {
  auto chunks = Stream(*file_, bytes_, 1, 14);  // two wraps, two announcements
  auto drop = [](std::vector<Chunk> c, size_t i) {
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    uint64_t missing, extra;
  };
  auto withExtras = chunks;
  withExtras.insert(withExtras.begin() + 6, {Chunk{}, Chunk{}});
  auto joinedAtStart = Stream(*file_, bytes_, 5, 8);  // the marker comes first
  joinedAtStart.push_back({});                        // and another at the end
  const std::vector<Case> cases = {
      {"every wrap announced", chunks, 0, 0},
      {"an announcement missing", drop(chunks, 4), 1, 0},
      {"two announcements too many", withExtras, 0, 1},
      {"joined at the start, stopped before a wrap", joinedAtStart, 0, 0},
  };
  for (const auto& c : cases) {
    StreamVerifier v = Feed(c.chunks);
    EXPECT_EQ(v.MissingAnnounces(), c.missing) << c.name;
    EXPECT_EQ(v.ExtraAnnounces(), c.extra) << c.name;
  }
}

TEST(StationFileTest, FindsChunksOnAndOffBoundaries) {
  std::vector<uint8_t> bytes(4096);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  StationFile f(bytes);
  auto at = [&](size_t off, size_t n) { return std::span<const uint8_t>(bytes).subspan(off, n); };
  EXPECT_EQ(f.Find(at(2048, 1024)), std::vector<size_t>{2048});
  EXPECT_EQ(f.Find(at(3000, 5)), std::vector<size_t>{3000});  // shorter than a prefix
  EXPECT_EQ(f.Find(at(1500, 1024)), std::vector<size_t>{1500});
  EXPECT_TRUE(f.Find(std::vector<uint8_t>(1024, 0xAB)).empty());
  EXPECT_TRUE(f.Matches(3072, at(3072, 1000)));
  EXPECT_FALSE(f.Matches(4000, at(3072, 1024)));  // would run past the end

  // A file that repeats itself: every boundary holding the chunk is a match.
  std::vector<uint8_t> twice(4096);
  for (size_t i = 0; i < twice.size(); ++i) twice[i] = bytes[i % 2048];
  StationFile g(twice);
  EXPECT_EQ(g.Find(at(1024, 1024)), (std::vector<size_t>{1024, 3072}));
}

}  // namespace
}  // namespace velmora::loadgen
