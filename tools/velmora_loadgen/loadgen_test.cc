#include "tools/velmora_loadgen/loadgen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"
#include "pkg/message/reply.h"

namespace velmora::loadgen {
namespace {

// A server for one connection that follows a script: it reads HELLO,
// answers WELCOME with one station, reads SET_STATION, writes `afterTune`,
// and then holds the connection until the client closes it. Every wait ends
// after 20 s, so that a test that goes wrong fails rather than hangs.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<uint8_t> afterTune) : afterTune_(std::move(afterTune)) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener_.get(), 1) < 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      return;
    }
    LimitWaits(listener_.get());
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }

 private:
  static void LimitWaits(int fd) {
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  static bool Write(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void Serve() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    LimitWaits(conn.get());
    uint8_t command[3];
    if (::recv(conn.get(), command, sizeof command, MSG_WAITALL) != 3 || command[0] != 0) return;
    if (!Write(conn.get(), message::WelcomeReply{1}.MarshalReply())) return;
    if (::recv(conn.get(), command, sizeof command, MSG_WAITALL) != 3 || command[0] != 1) return;
    if (!Write(conn.get(), afterTune_)) return;
    while (::recv(conn.get(), command, sizeof command, 0) > 0) {
    }
  }

  std::vector<uint8_t> afterTune_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A station whose song cannot be read is reported as not verifiable, and the
// run goes on to its figures: the song's wraps, announced to a listener that
// has no file to check them against, are passed over.
TEST(LoadgenTest, AStationThatCannotBeVerifiedIsReportedAndTheRunEnds) {
  const std::string song = "no-such-song.mp3";
  std::vector<uint8_t> script = message::AnnounceReply{song}.MarshalReply();  // the tuning answer
  for (int wrap = 0; wrap < 2; ++wrap) {
    const std::vector<uint8_t> again = message::AnnounceReply{song}.MarshalReply();
    script.insert(script.end(), again.begin(), again.end());
  }
  ScriptedServer server(script);
  ASSERT_NE(server.port(), 0);

  Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.port());
  o.duration = 0.1;
  o.settle = 0;
  o.serverDir = "/nonexistent";
  const Figures f = loadgen::Run(o);

  EXPECT_EQ(f.stations, 1);
  EXPECT_EQ(f.welcomed, 1);
  EXPECT_EQ(f.tuned, 1);
  EXPECT_EQ(f.closedByServer + f.invalidCommands + f.connectFailures, 0);
  const std::string note = "cannot verify station " + song + ": ";
  EXPECT_TRUE(std::any_of(f.notes.begin(), f.notes.end(), [&](const std::string& n) { return n.starts_with(note); }))
      << "no note starting \"" << note << "\"";
  EXPECT_FALSE(f.Clean());
  EXPECT_EQ(f.expected, 0u);
}

}  // namespace
}  // namespace velmora::loadgen
