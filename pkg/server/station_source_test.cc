/*
 * Tests StationSource by the kind of descriptor it is given: which kinds wait on the event loop
 * and which go to the pool, what a first read returns, that many idle pipes add no threads, and
 * how Rewind acts on a file and on a pipe. Each test gets a fresh temporary directory and its own
 * io_context. ReadInto only queues a read, so every test then runs io_ for a bounded time before
 * checking results.
 */
#include "pkg/server/station_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Threads of this process now.
int ThreadsNow() {
  int n = 0;
  // Linux lists one entry per thread of the process under /proc/self/task, so the entry count is
  // the thread count.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class StationSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-source-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir_ takes the name of the directory it
    // created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Reads once from `source` on the loop, into `*got` (the bytes, or
  // "<end>" or "<failed>").
  void ReadInto(StationSource& source, std::string* got) {
    // The read runs only once io_ runs, so source and got must outlive that run.
    asio::co_spawn(
        io_,
        [&source, got]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(4096);
          const ssize_t n = co_await source.Read(buf);
          if (n < 0) {
            *got = "<failed>";
          } else if (n == 0) {
            *got = "<end>";
          } else {
            *got = std::string(buf.begin(), buf.begin() + n);
          }
        },
        asio::detached);
  }

  fs::path dir_;
  asio::io_context io_;
};

// What a source is read like, by kind, and what its reads give.
TEST_F(StationSourceTest, RegularFilesGoToThePoolTheRestWaitOnTheLoop) {
  std::ofstream(Path("song.mp3"), std::ios::binary) << "la la la";
  fs::create_directory(Path("adir"));
  ASSERT_EQ(::mkfifo(Path("live.fifo").c_str(), 0600), 0);
  // Declared outside the loop so the FIFO's writer stays open while the FIFO case reads, and no
  // end of file is seen.
  base::UniqueFd fifoWriter;  // opened once the server side is
  struct Case {
    const char* name;
    std::string path;
    bool waitsOnLoop;
    std::string firstRead;
  };
  const std::vector<Case> cases = {
      {"regular file", Path("song.mp3"), false, "la la la"},
      {"directory", Path("adir"), false, "<failed>"},
      {"character device", "/dev/null", true, "<end>"},
      {"FIFO", Path("live.fifo"), true, "on air"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_NONBLOCK lets the FIFO's read end open without a writer; a blocking open would wait for
    // one.
    base::UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | (c.waitsOnLoop ? O_NONBLOCK : 0)));
    ASSERT_TRUE(fd.valid());
    // The writer opens only after the reader, because a blocking write-only open of a FIFO waits
    // until a reader exists.
    if (c.path.ends_with(".fifo")) {
      fifoWriter = base::UniqueFd(::open(c.path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::write(fifoWriter.get(), "on air", 6), 6);
    }
    StationSource source(std::move(fd), io_.get_executor());
    EXPECT_EQ(source.waitsOnLoop(), c.waitsOnLoop);
    std::string got;
    ReadInto(source, &got);
    // A previous run_for that ran out of work leaves io_ stopped, and restart is needed before it
    // runs again.
    io_.restart();
    // run_for returns as soon as no work remains, so 20s is only a ceiling.
    io_.run_for(20s);
    EXPECT_EQ(got, c.firstRead);
  }
}

// Sources with nothing to read hold no thread while they wait, however many
// there are, and each read completes once its writer sends.
TEST_F(StationSourceTest, SourcesWithNothingToReadHoldNoThread) {
  constexpr int kSources = 20;
  struct Fed {
    base::UniqueFd writeEnd;
    std::unique_ptr<StationSource> source;
    std::string got;
  };
  std::vector<Fed> fed(kSources);
  const int threadsBefore = ThreadsNow();
  for (Fed& f : fed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    f.writeEnd = base::UniqueFd(fds[1]);
    f.source = std::make_unique<StationSource>(base::UniqueFd(fds[0]), io_.get_executor());
    ReadInto(*f.source, &f.got);
  }
  // No pipe has data yet, so every read is suspended and each got stays empty; a read parked on a
  // pool thread could raise the thread count.
  io_.run_for(200ms);  // every read is waiting by now
  EXPECT_LE(ThreadsNow(), threadsBefore) << "waiting sources hold threads";
  for (const Fed& f : fed) EXPECT_EQ(f.got, "");

  for (int i = 0; i < kSources; ++i) {
    const std::string bytes = "chunk " + std::to_string(i);
    ASSERT_EQ(::write(fed[i].writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  io_.run_for(20s);  // until every read is done
  for (int i = 0; i < kSources; ++i) EXPECT_EQ(fed[i].got, "chunk " + std::to_string(i));
}

// Rewinding works where the source can seek, and is harmless where it
// cannot.
TEST_F(StationSourceTest, RewindStartsOverWhereItCan) {
  std::ofstream(Path("song.mp3"), std::ios::binary) << "abc";
  StationSource file(base::UniqueFd(::open(Path("song.mp3").c_str(), O_RDONLY | O_CLOEXEC)), io_.get_executor());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd writeEnd(fds[1]);
  StationSource pipe(base::UniqueFd(fds[0]), io_.get_executor());
  std::vector<std::string> got(4);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(4096);
        auto take = [&](StationSource& s) -> asio::awaitable<std::string> {
          const ssize_t n = co_await s.Read(buf);
          // A count of zero or less is recorded as text, such as "0" or "-1", so a failed read
          // shows up in the compared vector.
          co_return n > 0 ? std::string(buf.begin(), buf.begin() + n) : std::to_string(n);
        };
        got[0] = co_await take(file);
        file.Rewind();
        got[1] = co_await take(file);
        EXPECT_EQ(::write(writeEnd.get(), "xy", 2), 2);
        got[2] = co_await take(pipe);
        // lseek on a pipe fails and the failure is ignored, so the next read returns only the new
        // "z".
        pipe.Rewind();
        EXPECT_EQ(::write(writeEnd.get(), "z", 1), 1);
        got[3] = co_await take(pipe);
      },
      asio::detached);
  io_.run_for(20s);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "abc", "xy", "z"}));
}

}  // namespace
}  // namespace velmora::server
