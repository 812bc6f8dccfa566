// The command line, start-up and stopping, through the real binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

const std::string kUsage = "usage: velmora_server <tcpport> <file0> [file 1] [file 2] ...\n";
const std::string kBadPort = "please provide a valid tcpport\n";

struct Outcome {
  std::string output;
  std::optional<int> status;
};

// Runs a server that is expected to stop by itself, with standard input at
// its end; returns all it printed and its exit status.
Outcome RunToEnd(std::vector<std::string> args, const std::string& workdir) {
  ServerOptions options;
  options.args = std::move(args);
  options.workdir = workdir;
  options.stdin_mode = StdinMode::kDevNull;
  ServerProcess server(std::move(options));
  Outcome o;
  o.output = server.ReadToEnd().value_or("<still running; printed so far:>\n" + server.Transcript());
  o.status = server.WaitExit();
  return o;
}

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

// A socket listening on a port of the system's choice, keeping it in use.
struct BusyPort {
  BusyPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  UniqueFd fd;
  uint16_t port = 0;
};

class CliTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(CliTest, ArgumentErrorsPrintOneLineAndExitOne) {
  dir_.WriteFile("a.mp3", "x");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, kUsage},
      {{"8000"}, kUsage},
      {{"8x"}, kUsage},  // too few arguments wins over a bad port
      {{"8x", "a.mp3"}, kBadPort},
      {{"8x", "missing.mp3"}, kBadPort},  // the port is checked before any file
      {{"", "a.mp3"}, kBadPort},
      {{"+", "a.mp3"}, kBadPort},
      {{"-", "a.mp3"}, kBadPort},
      {{"x8", "a.mp3"}, kBadPort},
      {{" 8000", "a.mp3"}, kBadPort},
      {{"8000 ", "a.mp3"}, kBadPort},
      {{"8 000", "a.mp3"}, kBadPort},
      {{"0x1f40", "a.mp3"}, kBadPort},
      {{"8e3", "a.mp3"}, kBadPort},
      {{"8000.0", "a.mp3"}, kBadPort},
      {{"+-8000", "a.mp3"}, kBadPort},
      {{"--8000", "a.mp3"}, kBadPort},
      {{"\xd9\xa3", "a.mp3"}, kBadPort},  // ARABIC-INDIC DIGIT THREE
      {{"9223372036854775808", "a.mp3"}, kBadPort},
      {{"-9223372036854775809", "a.mp3"}, kBadPort},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = RunToEnd(args, dir_.path());
    EXPECT_EQ(o.output, want) << Join(args);
    EXPECT_EQ(o.status, 1) << Join(args);
  }
}

// Every integer form is accepted; the server then goes on to open its files,
// and a missing one shows that it got that far.
TEST_F(CliTest, PortFormsAreAcceptedUpToTheSigned64BitRange) {
  dir_.Symlink("nowhere", "gone.mp3");
  const std::string want = "error opening file: open gone.mp3: no such file or directory\n";
  for (const char* port : {"0", "8000", "08000", "+8000", "-8000", "-0", "+0", "0000000000000000000000000000001",
                           "9223372036854775807", "-9223372036854775808"}) {
    Outcome o = RunToEnd({port, "gone.mp3"}, dir_.path());
    EXPECT_EQ(o.output, want) << port;
    EXPECT_EQ(o.status, 1) << port;
  }
}

TEST_F(CliTest, UnopenableFileStopsTheServerAtStart) {
  dir_.WriteFile("a.mp3", "x");
  dir_.WriteFile("songs/a.mp3", "x");
  dir_.Symlink("nowhere", "songs/b.mp3");
  dir_.WriteFile("songs/c.mp3", "x");
  dir_.Symlink("nowhere", "gone.mp3");
  dir_.Symlink("loop.mp3", "loop.mp3");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // The path as the pattern listed it: cleaned for wildcards...
      {{"0", "songs/*.mp3"}, "open songs/b.mp3: no such file or directory"},
      {{"0", "./songs/*.mp3"}, "open songs/b.mp3: no such file or directory"},
      // ...exactly as typed without, after a station that opened fine.
      {{"0", "a.mp3", "./gone.mp3", "songs/a.mp3"}, "open ./gone.mp3: no such file or directory"},
      {{"0", "loop.mp3"}, "open loop.mp3: too many levels of symbolic links"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = RunToEnd(args, dir_.path());
    EXPECT_EQ(o.output, "error opening file: " + want + "\n") << Join(args);
    EXPECT_EQ(o.status, 1) << Join(args);
  }
}

TEST_F(CliTest, UnreadableFileIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file; the other open failures are covered by links";
  ASSERT_EQ(::chmod(dir_.WriteFile("a.mp3", "x").c_str(), 0), 0);
  Outcome o = RunToEnd({"0", "a.mp3"}, dir_.path());
  EXPECT_EQ(o.output, "error opening file: open a.mp3: permission denied\n");
  EXPECT_EQ(o.status, 1);
}

// 32,769 paths: one more than station numbers can name. The count is checked
// before any file is opened, so the dangling link, listed first, is never
// tried.
TEST_F(CliTest, TooManyStations) {
  dir_.Symlink("nowhere", "files/!gone");
  for (int i = 0; i < 32768; ++i) dir_.WriteFile("files/" + std::to_string(i));
  Outcome o = RunToEnd({"0", "files/*"}, dir_.path());
  EXPECT_EQ(o.output, "too many stations: 32769 (at most 32768)\n");
  EXPECT_EQ(o.status, 1);
}

TEST_F(CliTest, ListenFailureStopsTheServer) {
  dir_.WriteFile("a.mp3", "x");
  BusyPort busy;
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(busy.port), "address already in use"},
      {"65536", ""},
      {"-1", ""},
  };
  for (const auto& [port, reason] : cases) {
    Outcome o = RunToEnd({port, "a.mp3"}, dir_.path());
    EXPECT_EQ(o.output.rfind("error starting tcp server: ", 0), 0u) << port << ": " << o.output;
    EXPECT_NE(o.output.find(reason + "\n"), std::string::npos) << port << ": " << o.output;
    EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 1) << port << ": " << o.output;
    EXPECT_EQ(o.status, 1) << port;
  }
}

TEST_F(CliTest, PortWithLeadingZerosIsThatPort) {
  dir_.WriteFile("a.mp3", "x");
  const uint16_t port = FreeTcpPort();
  ServerProcess server({"000" + std::to_string(port), "a.mp3"}, dir_.path());
  EXPECT_TRUE(ConnectTcp(port).valid()) << server.Transcript();
}

TEST_F(CliTest, NoMatchesRunsWithZeroStations) {
  const uint16_t port = FreeTcpPort();
  ServerProcess server({std::to_string(port), "missing.mp3", "*.mp3", "[malformed"}, dir_.path());
  UniqueFd conn = ConnectTcp(port);
  ASSERT_TRUE(conn.valid()) << server.Transcript();
  const std::array<uint8_t, 3> hello = {0, 0x13, 0x88};  // HELLO, UDP port 5000
  ASSERT_EQ(::send(conn.get(), hello.data(), hello.size(), MSG_NOSIGNAL), 3);
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<uint8_t, 3> welcome{0xff, 0xff, 0xff};
  EXPECT_EQ(::recv(conn.get(), welcome.data(), welcome.size(), MSG_WAITALL), 3);
  EXPECT_EQ(welcome, (std::array<uint8_t, 3>{0, 0, 0})) << "WELCOME with 0 stations";
  EXPECT_TRUE(server.Running());
}

TEST_F(CliTest, QuitExitsZeroSilently) {
  dir_.WriteFile("a.mp3", "x");
  ServerProcess server({std::to_string(FreeTcpPort()), "a.mp3"}, dir_.path());
  ASSERT_TRUE(server.WriteStdin("q\n"));
  EXPECT_EQ(server.ReadToEnd(), "");
  EXPECT_EQ(server.WaitExit(), 0);
}

// Stations are numbered in the order of the expanded list, each pattern's
// matches in name order; a directory opens like a file.
TEST_F(CliTest, StationsAreNumberedInPatternOrder) {
  dir_.WriteFile("songs/b.mp3", "b");
  dir_.WriteFile("songs/a.mp3", "a");
  dir_.WriteFile("extra.mp3", "e");
  ServerProcess server({std::to_string(FreeTcpPort()), "songs/*.mp3", "extra.mp3", "songs"}, dir_.path());
  ASSERT_TRUE(server.WriteStdin("p\n"));
  for (const char* want : {"0,songs/a.mp3", "1,songs/b.mp3", "2,extra.mp3", "3,songs"}) {
    EXPECT_EQ(server.NextLine(), want) << server.Transcript();
  }
  ASSERT_TRUE(server.WriteStdin("q\n"));
  EXPECT_EQ(server.WaitExit(), 0);
}

// Lowers this process's soft limit on open files for as long as it lives.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Started with a soft limit far below its station count, the server raises
// it to the hard limit and opens every file.
TEST_F(CliTest, RaisesTheSoftFileLimit) {
  constexpr int kStations = 300;
  for (int i = 0; i < kStations; ++i)
    dir_.WriteFile(std::string("s").append(std::to_string(1000 + i)).append(".mp3"), "x");
  std::optional<ServerProcess> server;
  {
    SoftFileLimit limit(64);
    ASSERT_TRUE(limit.ok());
    server.emplace(std::vector<std::string>{std::to_string(FreeTcpPort()), "*.mp3"}, dir_.path());
  }
  ASSERT_TRUE(server->WriteStdin("p\n"));
  const std::string last = std::to_string(kStations - 1) + ",s" + std::to_string(1000 + kStations - 1) + ".mp3";
  EXPECT_EQ(server->WaitForLine([&](const std::string& l) { return l == last || l.find("error") == 0; }), last)
      << server->Transcript();
}

}  // namespace
}  // namespace velmora::testing
