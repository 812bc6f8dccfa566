#include "pkg/server/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::server {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end the writer under test writes to. Its capacity can
// be cut to one page so that a few lines fill it.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd = base::UniqueFd(fds[0]);
    writeEnd = base::UniqueFd(fds[1]);
  }
  void Shrink() { EXPECT_GT(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0); }
  void NonBlocking() { EXPECT_EQ(::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK), 0); }
  base::UniqueFd readEnd, writeEnd;
};

// Reads the pipe on a thread of its own until its write end is closed.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] { Read(fd); }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }
  // Everything read, once the write end is closed.
  std::string Finish() {
    thread_.join();
    return std::move(got_);
  }

 private:
  void Read(int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string got_;
  std::thread thread_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start != text.size()) out.push_back(text.substr(start) + "<no newline>");
  return out;
}

// Line `i` of writer `who`: its text tells where it came from, and its length
// varies, some far beyond what a pipe holds, so that short writes happen.
std::string LineOf(const std::string& who, int i) {
  const size_t pad = i % 10 == 3 ? 150000 : static_cast<size_t>(i * 37 % 300);
  return who + " " + std::to_string(i) + " " + std::string(pad, static_cast<char>('a' + i % 26)) + "\n";
}

// Checks that `text` is made of whole lines of LineOf, each writer's in
// order, `count` of each.
void ExpectWholeLinesInOrder(const std::string& text, const std::vector<std::string>& writers, int count) {
  std::map<std::string, int> next;
  for (const std::string& line : Lines(text)) {
    const std::string who = line.substr(0, line.find(' '));
    const int i = next[who]++;
    ASSERT_TRUE(line + "\n" == LineOf(who, i))
        << "a line of " << who << " is cut, mixed or out of order: " << line.substr(0, 80);
  }
  for (const std::string& who : writers) EXPECT_EQ(next[who], count) << who;
  EXPECT_EQ(next.size(), writers.size());
}

TEST(LineWriterTest, LinesFromTasksAndThreadsComeOutWholeAndInOrder) {
  constexpr int kTasks = 8, kThreads = 2, kLines = 40;
  Pipe pipe;
  Drain drain(pipe.readEnd.get());
  std::vector<std::string> writers;
  {
    LineWriter writer(pipe.writeEnd.get());
    asio::io_context io;
    const std::thread::id ioThread = std::this_thread::get_id();
    std::atomic<int> resumedElsewhere{0};
    for (int t = 0; t < kTasks; ++t) {
      writers.push_back("task" + std::to_string(t));
      asio::co_spawn(
          io,
          [&, who = writers.back()]() -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
              co_await writer.Write(LineOf(who, i));
              if (std::this_thread::get_id() != ioThread) ++resumedElsewhere;
            }
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      writers.push_back("thread" + std::to_string(t));
      threads.emplace_back([&writer, who = writers.back()] {
        for (int i = 0; i < kLines; ++i) writer.WriteNow(LineOf(who, i));
      });
    }
    io.run();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(resumedElsewhere, 0) << "a task resumed on the writer's thread";
  }
  pipe.writeEnd.reset();
  ExpectWholeLinesInOrder(drain.Finish(), writers, kLines);
}

// While nobody reads the output, the tasks that print wait for it and every
// other task goes on; once it drains, every line comes out whole.
class StalledOutputTest : public ::testing::TestWithParam<bool> {};

TEST_P(StalledOutputTest, HoldsUpOnlyTheTasksThatPrint) {
  constexpr int kTasks = 60, kLines = 3;
  Pipe pipe;
  pipe.Shrink();
  if (GetParam()) pipe.NonBlocking();
  // Destroyed before the pipe's write end is closed: the writer may hold a
  // descriptor of its own on the pipe.
  std::optional<LineWriter> writerHolder;
  LineWriter& writer = writerHolder.emplace(pipe.writeEnd.get());
  asio::io_context io;
  std::vector<std::string> writers;
  int printed = 0;  // lines whose Write has completed
  for (int t = 0; t < kTasks; ++t) {
    writers.push_back("task" + std::to_string(t));
    asio::co_spawn(
        io,
        [&, who = writers.back()]() -> asio::awaitable<void> {
          for (int i = 0; i < kLines; ++i) {
            co_await writer.Write(who + " " + std::to_string(i) + " " + std::string(100, 'x') + "\n");
            ++printed;
          }
        },
        asio::detached);
  }
  int ticks = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < 20; ++i) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
        io.stop();
      },
      asio::detached);
  io.run_for(20s);  // until the ticker is done
  EXPECT_EQ(ticks, 20) << "the loop was blocked by the output";
  EXPECT_LT(printed, kTasks * kLines) << "the output never filled up";

  // The reader comes back: everything goes out.
  Drain drain(pipe.readEnd.get());
  io.restart();
  io.run();
  EXPECT_EQ(printed, kTasks * kLines);
  writer.Flush();
  writerHolder.reset();
  pipe.writeEnd.reset();
  const std::vector<std::string> lines = Lines(drain.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks * kLines));
  std::map<std::string, int> next;
  for (const std::string& line : lines) {
    const std::string who = line.substr(0, line.find(' '));
    EXPECT_EQ(line, who + " " + std::to_string(next[who]++) + " " + std::string(100, 'x'));
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptor, StalledOutputTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST(LineWriterTest, FlushWaitsUntilEveryLineHandedOverIsOutAndWaitingCountsThem) {
  Pipe pipe;
  pipe.Shrink();  // one page: the second line cannot go out until it is read
  std::optional<LineWriter> writerHolder;
  LineWriter& writer = writerHolder.emplace(pipe.writeEnd.get());
  asio::io_context io;
  const std::string line(3000, 'f');
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, writer.Write(line + "\n"), asio::detached);
  io.run_for(100ms);  // every line handed over
  // The first went out at once; the rest wait for the pipe to be read.
  EXPECT_GE(writer.Waiting(), 2u);
  EXPECT_LE(writer.Waiting(), 3u);
  std::future<void> flushed = std::async(std::launch::async, [&] { writer.Flush(); });
  EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout);
  Drain drain(pipe.readEnd.get());
  EXPECT_EQ(flushed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(writer.Waiting(), 0u);
  io.run();
  writerHolder.reset();
  pipe.writeEnd.reset();
  EXPECT_EQ(drain.Finish(), line + "\n" + line + "\n" + line + "\n" + line + "\n");
}

// Tasks print while the reader keeps stalling and coming back: a task's next
// line is handed over just as the writer's thread is still writing lines
// handed over before it, and must not overtake them.
TEST(LineWriterTest, LinesLeaveInTheOrderHandedOverAsTheOutputStallsAndResumes) {
  constexpr int kTasks = 64, kLines = 100;
  Pipe pipe;
  // A reader that keeps up, but now and then stops for a while and lets
  // lines pile up for the writer's thread.
  std::string got;
  std::thread reader([&got, fd = pipe.readEnd.get()] {
    char buf[4096];
    for (int i = 1;; ++i) {
      if (i % 40 == 0) std::this_thread::sleep_for(2ms);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  {
    LineWriter writer(pipe.writeEnd.get());
    asio::io_context io;
    int handed = 0;  // the order of handing over, across both tasks
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
              const int number = handed++;
              co_await writer.Write(std::to_string(number) + " " + std::string(number % 7 * 100, 'o') + "\n");
            }
          },
          asio::detached);
    }
    io.run_for(60s);
    EXPECT_EQ(handed, kTasks * kLines);
  }
  pipe.writeEnd.reset();
  reader.join();
  const std::vector<std::string> lines = Lines(got);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks * kLines));
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i)) << "line " << i << " left out of turn";
  }
}

// A terminal that has some room, but less than the line: it polls writable,
// yet a plain write of the line would wait for its reader. The loop must go
// on regardless; the line comes out whole once the terminal is read.
TEST(LineWriterTest, TheLoopNeverWaitsOnATerminalWithLessRoomThanTheLine) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const std::string name = ::ptsname(master.get());
  base::UniqueFd terminal(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal.get(), &raw), 0);
  ::cfmakeraw(&raw);  // bytes pass unchanged
  ASSERT_EQ(::tcsetattr(terminal.get(), TCSANOW, &raw), 0);
  base::UniqueFd filler(::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(filler.valid());

  // Reads `n` bytes of the terminal's output, or what comes within 20 s.
  auto readMaster = [&](size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{master.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      char buf[4096];
      const ssize_t got = ::read(master.get(), buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  };

  const std::string line = std::string(4000, 'L') + "\n";  // within what a pipe takes whole
  std::optional<LineWriter> writerHolder;
  LineWriter& writer = writerHolder.emplace(terminal.get());
  // How much the terminal's reader takes back before the line is printed:
  // the room left then varies with the terminal's buffering.
  for (const size_t drained : {100, 1000, 3000, 5000}) {
    SCOPED_TRACE(drained);
    size_t filled = 0;
    for (const std::string piece(64, 'x');;) {
      const ssize_t n = ::write(filler.get(), piece.data(), piece.size());
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    ASSERT_GE(filled, drained);
    ASSERT_EQ(readMaster(drained).size(), drained);
    std::this_thread::sleep_for(20ms);  // the terminal moves its buffers along

    asio::io_context io;
    bool printed = false;
    std::chrono::steady_clock::duration ticking{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await writer.Write(line);
          printed = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          asio::steady_timer timer(io);
          for (int i = 0; i < 10; ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          ticking = std::chrono::steady_clock::now() - start;
          io.stop();
        },
        asio::detached);
    // Should the loop be stuck in a write, this reader frees it, late.
    std::promise<void> loopDone;
    std::future<std::string> rescue = std::async(std::launch::async, [&, done = loopDone.get_future()] {
      if (done.wait_for(5s) == std::future_status::ready) return std::string();
      return readMaster(filled - drained);
    });
    io.run_for(20s);  // until the ticks are done
    loopDone.set_value();
    const std::string rescued = rescue.get();
    EXPECT_TRUE(rescued.empty()) << "the loop waited for the terminal's reader";
    EXPECT_LT(ticking, 2s) << "the loop was held up";

    // The reader comes back: the line follows the filler bytes, whole.
    const std::string rest = rescued + readMaster(filled - drained - rescued.size() + line.size());
    ASSERT_EQ(rest.size(), filled - drained + line.size());
    EXPECT_EQ(rest.substr(filled - drained), line);
    io.restart();
    io.run_for(20s);
    EXPECT_TRUE(printed);
  }
  writerHolder.reset();
}

// At a stop, lines are handed over without waiting and the writer is given
// a bounded time: a reader that has stopped reading holds up neither.
// At a stop, lines are handed over without waiting and the writer is given
// a bounded time: a reader that has stopped reading holds up neither.
TEST(LineWriterTest, HandAndFlushWithinNeverWaitOnAStalledReader) {
  constexpr int kLines = 10;
  Pipe pipe;
  pipe.Shrink();  // nobody reads: four lines fill it
  std::optional<LineWriter> writerHolder;
  LineWriter& writer = writerHolder.emplace(pipe.writeEnd.get());
  std::string expected;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    std::string line = std::to_string(i) + std::string(1000, '.') + "\n";
    expected += line;
    writer.Hand(std::move(line));
  }
  EXPECT_FALSE(writer.FlushWithin(100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 10s);

  Drain drain(pipe.readEnd.get());
  EXPECT_TRUE(writer.FlushWithin(20s));
  writerHolder.reset();
  pipe.writeEnd.reset();
  EXPECT_EQ(drain.Finish(), expected);
}

TEST(LineWriterTest, AFailedWriteDropsTheLineAndGoesOn) {
  base::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // every write fails with EBADF
  ASSERT_TRUE(readOnly.valid());
  LineWriter writer(readOnly.get());
  writer.WriteNow("dropped\n");
  asio::io_context io;
  int done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer.Write("dropped too\n");
        ++done;
        co_await writer.Write("and this\n");
        ++done;
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_EQ(done, 2);
}

// A log nobody can read any more ends the process, whichever way the line
// was printed.
TEST(LineWriterDeathTest, ReaderGoneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool async : {false, true}) {
    EXPECT_EXIT(
        {
          ::signal(SIGPIPE, SIG_IGN);  // as the server does: EPIPE, not the signal
          Pipe pipe;
          pipe.readEnd.reset();
          LineWriter writer(pipe.writeEnd.get());
          if (async) {
            asio::io_context io;
            asio::co_spawn(io, writer.Write("nobody reads this\n"), asio::detached);
            io.run();
          } else {
            writer.WriteNow("nobody reads this\n");
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "")
        << (async ? "Write" : "WriteNow");
  }
}

}  // namespace
}  // namespace velmora::server
