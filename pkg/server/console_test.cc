#include "pkg/server/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/base/unique_fd.h"
#include "pkg/server/console_line.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

// A registry with two stations, a scratch directory, and a console run over
// input held in a regular file: the kind of standard input the console runs
// on a thread for.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    registry_.NewStation(1, "music/b,c.mp3");
    registry_.NewStation(0, "music/a.mp3");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the console to the end of `input` on this thread.
  void RunOn(const std::string& input) {
    const std::string name = Path("stdin");
    std::ofstream(name, std::ios::binary) << input;
    base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    RunConsole(fd.get(), errorChannel_, registry_, io_.get_executor());
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static constexpr const char* kListing = "0,music/a.mp3\n1,music/b,c.mp3\n";

  fs::path dir_;
  ChanNet registry_;
  ErrorChannel errorChannel_;
  asio::io_context io_;
};

TEST_F(ConsoleTest, WritesListingToFileAndTruncatesOnRewrite) {
  const std::string out = Path("log.txt");
  std::ofstream(out) << "a much longer earlier content that must vanish entirely\n";
  RunOn("p " + out + "\n");
  EXPECT_EQ(Read(out), kListing);

  // The second write replaces the first even when the listing shrinks.
  ChanNet empty;
  const std::string name = Path("stdin2");
  std::ofstream(name) << " p\t" + out + " extra words\r\n";
  base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  RunConsole(fd.get(), errorChannel_, empty, io_.get_executor());
  EXPECT_EQ(Read(out), "\n");
}

TEST_F(ConsoleTest, NewFileGetsPermissionsFromUmask) {
  const mode_t old = ::umask(027);
  RunOn("p " + Path("perm.txt"));  // a last line without "\n" still counts
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(Path("perm.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Read(Path("perm.txt")), kListing);
}

TEST_F(ConsoleTest, UnwritableTargetsAreSilentAndTheConsoleGoesOn) {
  fs::create_directory(Path("adir"));
  RunOn("p " + Path("adir") + "\n" +                         // a directory
        "p " + Path("missing/file.txt") + "\n" +             // a missing directory
        "p " + Path("nul") + std::string(1, '\0') + "x\n" +  // no such name
        "P " + Path("upper") + "\n" +                        // not a command
        "p " + Path("after") + "\n");
  EXPECT_TRUE(fs::is_directory(Path("adir")));
  EXPECT_FALSE(fs::exists(Path("missing")));
  EXPECT_FALSE(fs::exists(Path("nul")));
  EXPECT_FALSE(fs::exists(Path("upper")));
  EXPECT_EQ(Read(Path("after")), kListing);
}

// A FIFO is written like a file when someone reads it, and passed over at
// once when nobody does: the console must not wait in open(2) for a reader
// that may never come, with "q" and everything else unread behind it.
TEST_F(ConsoleTest, AFifoIsWrittenWhenReadAndPassedOverWhenNot) {
  const std::string unread = Path("unread.fifo"), read = Path("read.fifo");
  ASSERT_EQ(::mkfifo(unread.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  base::UniqueFd reader(::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  std::future<void> console =
      std::async(std::launch::async, [&] { RunOn("p " + unread + "\np " + read + "\np " + Path("after") + "\n"); });
  if (console.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the console (it waits for a reader) before failing.
    base::UniqueFd late(::open(unread.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    console.wait();
    FAIL() << "the console waited for a FIFO's reader";
  }
  char buf[256];
  const ssize_t n = ::read(reader.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kListing);
  EXPECT_EQ(Read(Path("after")), kListing);
}

TEST_F(ConsoleTest, InvalidUtf8InFileNameBecomesReplacementCharacter) {
  RunOn("p " + Path("bad\xff.txt") + "\n");
  EXPECT_EQ(Read(Path("bad\xEF\xBF\xBD.txt")), kListing);
  EXPECT_FALSE(fs::exists(Path("bad\xff.txt")));
}

TEST_F(ConsoleTest, QuitHandsNoErrorToErrorChannel) {
  std::optional<base::MaybeError> got;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { got = co_await errorChannel_.Receive(); }, asio::detached);
  std::thread console([&] { RunOn("  q \n"); });
  io_.run();  // until the hand-off has been taken on both sides
  console.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value()) << got->value().text;
}

// Over a pipe that stays open, the console must stop reading at an over-long
// line rather than wait for more input; nothing after the line is acted on.
TEST_F(ConsoleTest, OverLongLineEndsTheConsole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const std::string input =
      "p " + Path("before") + "\n" + std::string(kMaxConsoleLine + 1, 'p') + "\np " + Path("after") + "\n";
  std::thread writer([&] {
    // The console may stop reading with input still unwritten; the write
    // must then fail rather than kill the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Fills the pipe until the console stops reading, then gives up.
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(writeEnd.get(), rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  RunConsole(readEnd.get(), errorChannel_, registry_, io_.get_executor());
  readEnd.reset();  // unblocks the writer (EPIPE) if it is still writing
  writer.join();
  EXPECT_EQ(Read(Path("before")), kListing);
  EXPECT_FALSE(fs::exists(Path("after")));
}

TEST_F(ConsoleTest, EndOfInputOrReadErrorEndsTheConsole) {
  RunOn("");  // end of input from the start
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RunConsole(dir.get(), errorChannel_, registry_, io_.get_executor());  // EISDIR
  RunConsole(-1, errorChannel_, registry_, io_.get_executor());         // EBADF
}

}  // namespace
}  // namespace velmora::server
