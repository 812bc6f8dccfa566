#include "pkg/message/command_reader.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/endpoint.h"

namespace velmora::message {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// What the client side of the test connection does, step by step.
struct Step {
  enum Action { kWrite, kClose, kReset };
  int pause_ms = 0;  // before the action
  Action action = kWrite;
  Bytes bytes;
};

Step Write(int pause_ms, Bytes b) { return {pause_ms, Step::kWrite, std::move(b)}; }
Step Close(int pause_ms) { return {pause_ms, Step::kClose, {}}; }
Step Reset(int pause_ms) { return {pause_ms, Step::kReset, {}}; }

const Bytes kHello = {0x00, 0x13, 0x88};
const Bytes kSetStation = {0x01, 0x00, 0x03};

// A connected pair of TCP sockets on the loopback interface: the server end
// is read by a CommandReader while the client end plays a script.
class ScriptedConnection {
 public:
  ScriptedConnection() : server_(io_), client_(io_) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  // Plays `script` on the client end while reading up to `count` commands
  // (the first with `expectingHello`), stopping at the first error. Each
  // outcome is the command as log lines print it, or the error's text.
  std::vector<std::string> Run(const std::vector<Step>& script, bool expectingHello, size_t count) {
    std::vector<std::string> outcomes;
    asio::co_spawn(io_, PlayScript(script), asio::detached);
    asio::co_spawn(io_, ReadCommands(expectingHello, count, &outcomes), asio::detached);
    io_.run();
    return outcomes;
  }

  // The text of a time-out on the server end; valid before Run.
  std::string Timeout() const { return "read tcp " + Ends() + ": i/o timeout"; }
  std::string Ends() const {
    const asio::ip::tcp::endpoint local = server_.local_endpoint(), remote = server_.remote_endpoint();
    return base::FormatEndpoint(local.address(), local.port()) + "->" +
           base::FormatEndpoint(remote.address(), remote.port());
  }

  // How long the first ReadCommand of Run took.
  milliseconds first_read_time() const { return first_read_time_; }

  // Called on the reader before the first ReadCommand, if set.
  std::function<void(CommandReader&)> prepare;

 private:
  asio::awaitable<void> PlayScript(std::vector<Step> script) {
    asio::steady_timer timer(io_);
    for (const Step& step : script) {
      timer.expires_after(milliseconds(step.pause_ms));
      co_await timer.async_wait(asio::use_awaitable);
      switch (step.action) {
        case Step::kWrite:
          co_await asio::async_write(client_, asio::buffer(step.bytes), asio::use_awaitable);
          break;
        case Step::kReset:
          client_.set_option(asio::socket_base::linger(true, 0));
          client_.close();
          break;
        case Step::kClose:
          client_.close();
          break;
      }
    }
  }

  asio::awaitable<void> ReadCommands(bool expectingHello, size_t count, std::vector<std::string>* outcomes) {
    const asio::ip::tcp::endpoint remote = server_.remote_endpoint();
    CommandReader reader(server_, remote);
    if (prepare) prepare(reader);
    for (size_t i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      base::Result<Command> r = co_await reader.ReadCommand(i == 0 && expectingHello);
      if (i == 0) first_read_time_ = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      outcomes->push_back(r.ok() ? FormatCommand(r.value()) : r.error().text);
      if (!r.ok()) break;
    }
  }

  asio::io_context io_;
  ControlSocket server_;
  asio::ip::tcp::socket client_;
  milliseconds first_read_time_{0};
};

// The stream is framed in 3-byte commands however the bytes are split or
// joined in transit. Pauses that must stay within the 100 ms limit are kept
// short; pauses that must exceed it are long, so that a slow machine does not
// change the outcome.
TEST(CommandReaderTest, FramesTheStream) {
  const std::string kTimeout = "<timeout>";
  struct Case {
    std::string name;
    std::vector<Step> script;
    bool expectingHello;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one command, one write", {Write(0, kHello)}, true, {"&{UdpPort:5000}"}},
      {"split 1 + 2 within the limit", {Write(0, {0x00}), Write(10, {0x13, 0x88})}, true, {"&{UdpPort:5000}"}},
      {"split 1 + 1 + 1 within the limit",
       {Write(0, {0x01}), Write(10, {0x00}), Write(10, {0x03})},
       false,
       {"&{StationNumber:3}"}},
      {"two commands in one write",
       {Write(0, {0x00, 0x13, 0x88, 0x01, 0x00, 0x03})},
       true,
       {"&{UdpPort:5000}", "&{StationNumber:3}"}},
      {"4 bytes, then the rest of the second",
       {Write(0, {0x00, 0x13, 0x88, 0x01}), Write(10, {0x00, 0x03})},
       true,
       {"&{UdpPort:5000}", "&{StationNumber:3}"}},
      {"pause over the limit mid-command", {Write(0, {0x00}), Write(400, {0x13, 0x88})}, true, {kTimeout}},
      {"pause mid-command after a later command began",
       {Write(0, kHello), Write(0, {0x01}), Write(400, {0x00, 0x03})},
       true,
       {"&{UdpPort:5000}", kTimeout}},
      {"leftover byte counts as begun",
       {Write(0, {0x00, 0x13, 0x88, 0x01}), Write(400, {0x00, 0x03})},
       true,
       {"&{UdpPort:5000}", kTimeout}},
      {"later command may wait without limit",
       {Write(0, kHello), Write(400, kSetStation)},
       true,
       {"&{UdpPort:5000}", "&{StationNumber:3}"}},
      {"no limit when no hello is expected", {Write(400, kSetStation)}, false, {"&{StationNumber:3}"}},
      {"stream closed mid-command", {Write(0, {0x00, 0x13}), Close(0)}, true, {"EOF"}},
      {"stream closed between commands", {Write(0, kHello), Close(0)}, true, {"&{UdpPort:5000}", "EOF"}},
      {"unknown type", {Write(0, {0x05, 0x00, 0x00})}, true, {"invalid command type"}},
      {"unknown type after a command",
       {Write(0, {0x00, 0x13, 0x88, 0x02, 0x00, 0x00})},
       true,
       {"&{UdpPort:5000}", "invalid command type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection conn;
    std::vector<std::string> want = c.want;
    for (auto& w : want) {
      if (w == kTimeout) w = conn.Timeout();
    }
    EXPECT_EQ(conn.Run(c.script, c.expectingHello, want.size()), want);
  }
}

TEST(CommandReaderTest, HelloMustBeginWithinTheLimit) {
  ScriptedConnection conn;
  std::string want = conn.Timeout();
  EXPECT_EQ(conn.Run({Write(1000, kHello)}, true, 1), std::vector<std::string>{want});
  EXPECT_GE(conn.first_read_time(), milliseconds(100));
  EXPECT_LT(conn.first_read_time(), milliseconds(900));
}

TEST(CommandReaderTest, ResetNamesBothEndsAndTheSystemMessage) {
  ScriptedConnection conn;
  std::string ends = conn.Ends();
  EXPECT_EQ(conn.Run({Write(0, {0x00}), Reset(0)}, true, 1),
            std::vector<std::string>{"read tcp " + ends + ": connection reset by peer"});
}

// A client that resets before its session gets to read can no longer be
// asked for its address; the error still names it, as accept saw it.
TEST(CommandReaderTest, AResetBeforeTheFirstReadStillNamesThePeer) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::endpoint peer;
  ControlSocket server(io);
  acceptor.accept(server, peer);
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();  // a reset
  std::error_code ec;
  server.remote_endpoint(ec);
  ASSERT_TRUE(ec) << "the peer's address must be gone for this test to show anything";

  CommandReader reader(server, peer);
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        base::Result<Command> got = co_await reader.ReadCommand(true);
        if (!got) error = got.error().text;
      },
      asio::detached);
  io.run();
  const asio::ip::tcp::endpoint local = server.local_endpoint();
  EXPECT_EQ(error, "read tcp " + base::FormatEndpoint(local.address(), local.port()) + "->" +
                       base::FormatEndpoint(peer.address(), peer.port()) + ": connection reset by peer");
}

// A connection that began with a load balancer's header: the bytes read
// beyond it come first, and the header's time counts against the first
// command's limit through an absolute deadline.
TEST(CommandReaderTest, FedBytesAndHelloDeadline) {
  using Clock = std::chrono::steady_clock;
  const std::string kTimeout = "<timeout>";
  struct Case {
    std::string name;
    Bytes fed;
    int deadline_ms;  // from the start of the read
    std::vector<Step> script;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"fed HELLO needs no read", kHello, -1000, {}, {"&{UdpPort:5000}"}},
      {"fed HELLO and SET_STATION",
       {0x00, 0x13, 0x88, 0x01, 0x00, 0x03},
       -1000,
       {},
       {"&{UdpPort:5000}", "&{StationNumber:3}"}},
      {"fed bytes come before the socket's", {0x00}, 100, {Write(0, {0x13, 0x88})}, {"&{UdpPort:5000}"}},
      {"fed part of HELLO: the rest within the usual limit",
       {0x00, 0x13},
       -1000,
       {Write(10, {0x88})},
       {"&{UdpPort:5000}"}},
      {"fed part of HELLO, then a pause over the limit", {0x00}, 5000, {Write(400, {0x13, 0x88})}, {kTimeout}},
      {"a later deadline allows a later HELLO", {}, 2000, {Write(250, kHello)}, {"&{UdpPort:5000}"}},
      {"an earlier deadline ends the wait sooner", {}, 30, {Write(250, kHello)}, {kTimeout}},
      {"a passed deadline", {}, -10, {Write(250, kHello)}, {kTimeout}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection conn;
    conn.prepare = [&c](CommandReader& reader) {
      EXPECT_TRUE(reader.Feed(c.fed));
      reader.SetHelloDeadline(Clock::now() + milliseconds(c.deadline_ms));
    };
    std::vector<std::string> want = c.want;
    for (auto& w : want) {
      if (w == kTimeout) w = conn.Timeout();
    }
    EXPECT_EQ(conn.Run(c.script, true, want.size()), want);
  }
}

TEST(CommandFramerTest, FeedTakesWhatFits) {
  CommandFramer framer;
  EXPECT_TRUE(framer.Feed(Bytes(kCommandBufferSize - 1, 0)));
  EXPECT_FALSE(framer.Feed(Bytes{0x00, 0x00}));
  EXPECT_EQ(framer.Buffered(), kCommandBufferSize - 1);
  EXPECT_TRUE(framer.Feed(Bytes{0x00}));
  EXPECT_EQ(framer.Buffered(), kCommandBufferSize);
}

// The framing alone, without a socket: reads of any size in, whole commands
// out in order, the remainder kept for the next read. Each case gives the
// reads and, after each read, the commands taken before the next one.
TEST(CommandFramerTest, CutsReadsIntoCommands) {
  struct Case {
    std::string name;
    std::vector<Bytes> reads;
    std::vector<std::vector<std::string>> taken;  // after each read
    size_t left;                                  // bytes buffered at the end
  };
  const std::vector<Case> cases = {
      {"one read, one command", {kHello}, {{"&{UdpPort:5000}"}}, 0},
      {"byte by byte", {{0x01}, {0x00}, {0x03}}, {{}, {}, {"&{StationNumber:3}"}}, 0},
      {"two and a bit in one read",
       {{0x00, 0x13, 0x88, 0x01, 0x00, 0x03, 0x01}},
       {{"&{UdpPort:5000}", "&{StationNumber:3}"}},
       1},
      {"the bit completes later",
       {{0x01, 0x00, 0x03, 0x01}, {0xFF, 0xFF}},
       {{"&{StationNumber:3}"}, {"&{StationNumber:65535}"}},
       0},
      {"a bad type is its own command",
       {{0x07, 0x00, 0x00, 0x00, 0x00, 0x01}},
       {{"invalid command type", "&{UdpPort:1}"}},
       0},
      {"nothing read", {{}}, {{}}, 0},
  };
  for (const Case& c : cases) {
    CommandFramer framer;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::span<uint8_t> room = framer.Space();
      ASSERT_GE(room.size(), c.reads[i].size()) << c.name;
      std::copy(c.reads[i].begin(), c.reads[i].end(), room.begin());
      framer.Commit(c.reads[i].size());
      std::vector<std::string> got;
      while (std::optional<base::Result<Command>> r = framer.Next()) {
        got.push_back(r->ok() ? FormatCommand(r->value()) : r->error().text);
      }
      EXPECT_EQ(got, c.taken[i]) << c.name << ", read " << i;
    }
    EXPECT_EQ(framer.Buffered(), c.left) << c.name;
  }
}

}  // namespace
}  // namespace velmora::message
