// The operator console through the real binary: "p" to the screen and to a
// file, "q", and a server whose standard input ends or goes bad.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {
namespace {

constexpr char kListing[] = "0,a.mp3\n1,b.mp3\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes all of `bytes` to a connected socket.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly `n` bytes, or fewer if the peer closes or `timeout` passes.
std::vector<uint8_t> ReadBytes(int fd, size_t n, Timeout timeout = kDefaultTimeout) {
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buf[512];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// A server on a free port with two stations, a.mp3 and b.mp3, in a fresh
// directory; the console's standard input is a pipe unless a test says
// otherwise.
class OperatorConsoleTest : public ::testing::Test {
 protected:
  OperatorConsoleTest() : port_(FreeTcpPort()) {
    dir_.WriteFile("a.mp3", std::string(3000, 'a'));
    dir_.WriteFile("b.mp3", std::string(3000, 'b'));
  }

  ServerOptions Options(std::vector<std::string> files = {"a.mp3", "b.mp3"}) {
    ServerOptions o;
    o.args = {std::to_string(port_)};
    o.args.insert(o.args.end(), files.begin(), files.end());
    o.workdir = dir_.path();
    return o;
  }

  // Sends "p" and waits for the listing's last line: every console line
  // sent before it has then been acted on.
  static void Sync(ServerProcess& server, const std::string& lastLine = "1,b.mp3") {
    ASSERT_TRUE(server.WriteStdin("p\n"));
    ASSERT_EQ(server.WaitForLine([&](const std::string& l) { return l == lastLine; }), lastLine) << server.Transcript();
  }

  TempDir dir_;
  uint16_t port_;
};

TEST_F(OperatorConsoleTest, PrintsListingAndQuitEndsWithStatusZero) {
  ServerProcess server(Options());
  ASSERT_TRUE(server.WriteStdin("P\npq\n \t p \r\nq\n"));
  EXPECT_EQ(server.ReadToEnd(), kListing);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST_F(OperatorConsoleTest, NoStationsPrintsAnEmptyLine) {
  ServerProcess server(Options({"missing.mp3"}));
  ASSERT_TRUE(server.WriteStdin("p\nq"));  // a last line without "\n" counts
  server.CloseStdin();
  EXPECT_EQ(server.ReadToEnd(), "\n");
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST_F(OperatorConsoleTest, WritesListingToFileTruncatingItEachTime) {
  ServerProcess server(Options());
  ASSERT_TRUE(server.WriteStdin("p out.txt\n"));
  Sync(server);
  EXPECT_EQ(ReadFile(dir_.Path("out.txt")), kListing);

  // Longer content than the listing: the next write must replace it all.
  dir_.WriteFile("out.txt", std::string(200, 'x') + "\n");
  ASSERT_TRUE(server.WriteStdin("p\tout.txt and more words\n"));
  Sync(server);
  EXPECT_EQ(ReadFile(dir_.Path("out.txt")), kListing);

  // Targets that cannot be written are skipped without a word, and at
  // once: a FIFO that nobody reads is one of them.
  dir_.MakeDir("adir");
  ASSERT_EQ(::mkfifo(dir_.Path("unread.fifo").c_str(), 0600), 0);
  ASSERT_TRUE(server.WriteStdin("p adir\np missing/out.txt\np unread.fifo\n"));
  Sync(server);
  ASSERT_TRUE(server.WriteStdin("q\n"));
  EXPECT_EQ(server.ReadToEnd(), "");
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_FALSE(std::ifstream(dir_.Path("missing")).good());
}

// Standard input may be a regular file, which the console reads like any
// other input.
TEST_F(OperatorConsoleTest, ReadsCommandsFromARegularFile) {
  ServerOptions o = Options();
  o.stdin_mode = StdinMode::kFile;
  o.stdin_file = dir_.WriteFile("commands.txt", "p listing.txt\r\np\nq\n");
  ServerProcess server(o);
  EXPECT_EQ(server.ReadToEnd(), kListing);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_EQ(ReadFile(dir_.Path("listing.txt")), kListing);
}

TEST_F(OperatorConsoleTest, ListingShowsTunedListeners) {
  ServerProcess server(Options());
  UniqueFd conn = ConnectTcp(port_);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(SendAll(conn.get(), {0x00, 0x15, 0xB3}));                           // HELLO, UDP port 5555
  EXPECT_EQ(ReadBytes(conn.get(), 3), (std::vector<uint8_t>{0x00, 0x00, 0x02}));  // WELCOME, 2 stations
  ASSERT_TRUE(SendAll(conn.get(), {0x01, 0x00, 0x01}));                           // SET_STATION 1
  EXPECT_EQ(ReadBytes(conn.get(), 2 + 5), (std::vector<uint8_t>{0x01, 5, 'b', '.', 'm', 'p', '3'}));  // ANNOUNCE
  Sync(server, "1,b.mp3,127.0.0.1:5555");
  // The listing is one write, so its lines stand together in the log.
  EXPECT_NE(server.Transcript().find("0,a.mp3\n1,b.mp3,127.0.0.1:5555\n"), std::string::npos) << server.Transcript();
}

// Without a console the server goes on serving: at end of input from the
// start, after the input is closed, and after a line too long (the "q"
// after it is never acted on).
TEST_F(OperatorConsoleTest, ServerOutlivesItsConsole) {
  struct Case {
    const char* name;
    StdinMode mode;
    std::string input;  // for kPipe, written then the pipe is left open
    bool close;
  };
  const std::vector<Case> cases = {
      {"end of input from the start", StdinMode::kDevNull, "", false},
      {"input closed", StdinMode::kPipe, "p\n", true},
      {"line too long", StdinMode::kPipe, std::string(65536, 'p') + "\nq\n", false},
      {"CRLF line too long", StdinMode::kPipe, std::string(65535, ' ') + "\r\nq\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = FreeTcpPort();
    ServerOptions o = Options();
    o.stdin_mode = c.mode;
    ServerProcess server(o);
    if (c.mode == StdinMode::kPipe) {
      ASSERT_TRUE(server.WriteStdin(c.input));
      if (c.close) server.CloseStdin();
    }
    UniqueFd conn = ConnectTcp(port_);
    ASSERT_TRUE(conn.valid()) << server.Transcript();
    ASSERT_TRUE(SendAll(conn.get(), {0x00, 0x15, 0xB3}));
    EXPECT_EQ(ReadBytes(conn.get(), 3), (std::vector<uint8_t>{0x00, 0x00, 0x02}));
    // A "q" acted on would end the server within this generous wait.
    EXPECT_EQ(server.WaitExit(std::chrono::seconds(1)), std::nullopt);
  }
}

}  // namespace
}  // namespace velmora::testing
