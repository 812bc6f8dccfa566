/*
 * Tests ReadProxyHeader over a real loopback TCP connection, with one coroutine acting as the
 * balancer and another as the server. The balancer coroutine plays a timed script of writes and
 * closes. The server coroutine reads the header from the accepted socket, then hands the leftover
 * bytes to a CommandReader the way a session would. Each case gets a fresh HeaderConnection whose
 * io_context runs until both coroutines end, and its outcome is a list of strings compared whole
 * with the expected list. Timeout texts contain ephemeral ports, so each connection fills them in.
 */
#include "pkg/netio/proxy_header_reader.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/endpoint.h"
#include "pkg/message/command_reader.h"

namespace velmora::netio {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Command bytes that the command reader formats as kHelloText in the test below; they follow the
// header as the client's first command.
const Bytes kHello = {0x00, 0x13, 0x88};
const Bytes kSetStation = {0x01, 0x00, 0x02};
const std::string kV1 = "PROXY TCP4 198.51.100.22 203.0.113.7 35646 16800\r\n";
// A version 2 header naming the same client as kV1: 16 fixed bytes, then 12 address bytes.
const Bytes kV2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
                   0x00, 0x0C, 198,  51,   100,  22,   203,  0,    113,  7,    0x8B, 0x3E, 0x41, 0xA0};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Part(const Bytes& b, size_t from, size_t to) {
  // Precondition: from <= to <= b.size(); the casts only serve iterator arithmetic.
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
// Takes `a` by value so the result is built in that copy and returned without touching the
// caller's vector.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The balancer's side of the connection: each write after its pause; a
// negative pause closes the connection instead.
struct Write {
  int pause_ms;
  Bytes bytes;
};

// A loopback connection whose accepted end reads a header while the other
// end plays a script, then reads commands the way a session does.
class HeaderConnection {
 public:
  // io_ is declared before both sockets, so it is constructed first and destroyed last, after the
  // sockets that use it.
  HeaderConnection() : server_(io_), balancer_(io_) {
    // Port 0 lets the system pick a free port; the acceptor only lives for this constructor, since
    // each connection needs just one accept.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    // A blocking connect on loopback completes against the listening acceptor before accept is
    // called, so no event loop is needed yet.
    balancer_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  // What the reader made of the script: "SOURCE" ("-" for none), then each
  // command read after the header (as many as `commands`), or the first
  // error's text.
  std::vector<std::string> Run(const std::vector<Write>& script, size_t commands = 0) {
    std::vector<std::string> out;
    // Both coroutines start detached on the same io_context; run() returns once neither has work
    // left, so a reader stuck without a deadline would hang the test.
    asio::co_spawn(io_, Play(script), asio::detached);
    asio::co_spawn(io_, Read(commands, &out), asio::detached);
    io_.run();
    return out;
  }

  // Built the same way ReadSomeBefore words a timeout: the server socket's local end, then the
  // balancer's end as the remote.
  std::string Timeout() const { return "read tcp " + ReadEndpoints(server_, Balancer()) + ": i/o timeout"; }

 private:
  asio::ip::tcp::endpoint Balancer() const { return balancer_.local_endpoint(); }

  asio::awaitable<void> Play(std::vector<Write> script) {
    asio::steady_timer timer(io_);
    for (const Write& w : script) {
      // A negative pause waits zero time, then closes instead of writing.
      timer.expires_after(milliseconds(w.pause_ms < 0 ? 0 : w.pause_ms));
      co_await timer.async_wait(asio::use_awaitable);
      if (w.pause_ms < 0) {
        // Closing the balancer's end makes the server's next read end with EOF, which the "closed"
        // cases expect.
        balancer_.close();
        co_return;
      }
      co_await asio::async_write(balancer_, asio::buffer(w.bytes), asio::use_awaitable);
    }
  }

  asio::awaitable<void> Read(size_t commands, std::vector<std::string>* out) {
    // One deadline is fixed before the first read, so it bounds the whole header however many
    // pieces it arrives in.
    const auto deadline = std::chrono::steady_clock::now() + message::kCommandReadTimeout;
    base::Result<ProxyHeaderRead> read = co_await ReadProxyHeader(server_, Balancer(), deadline);
    if (!read) {
      out->push_back(read.error().text);
      co_return;
    }
    const ProxyHeader& h = read->header;
    out->push_back(h.source ? base::FormatEndpoint(h.source->address(), h.source->port()) : "-");
    // With no source named (UNKNOWN or LOCAL), commands are attributed to the balancer's own
    // endpoint.
    const asio::ip::tcp::endpoint client = h.source.value_or(Balancer());
    message::CommandReader reader(server_, client);
    // read->rest holds the client bytes that shared a segment with the end of the header; without
    // this Feed, commands sent in that segment would be lost.
    EXPECT_TRUE(reader.Feed(read->rest));
    for (size_t i = 0; i < commands; ++i) {
      // Only the first call passes true.
      base::Result<message::Command> c = co_await reader.ReadCommand(i == 0);
      out->push_back(c ? message::FormatCommand(c.value()) : c.error().text);
      // Stops at the first failed command so its error is the last entry.
      if (!c) break;
    }
  }

  asio::io_context io_;
  ControlSocket server_;
  asio::ip::tcp::socket balancer_;
};

// Headers in any pieces, and the client's bytes that share the header's
// segment kept for the command reader. Pauses that must stay within the
// limit are short; pauses that must exceed it are long.
TEST(ReadProxyHeaderTest, ReadsHeadersInPiecesAndKeepsWhatFollows) {
  // Placeholder for the timeout text, replaced per connection because that text names the
  // connection's ports.
  const std::string kTimeout = "<timeout>";
  const std::string kClient = "198.51.100.22:35646";
  const std::string kHelloText = "&{UdpPort:5000}";
  const std::string kSetText = "&{StationNumber:2}";
  // A scripted run: the balancer's writes, how many commands to read after the header, and the
  // expected output list.
  struct Case {
    std::string name;
    std::vector<Write> script;
    size_t commands;
    std::vector<std::string> want;
  };
  const Bytes v1 = Text(kV1);
  const std::vector<Case> cases = {
      {"v1, then HELLO later", {{0, v1}, {10, kHello}}, 1, {kClient, kHelloText}},
      {"v1 and HELLO in one segment", {{0, Cat(v1, kHello)}}, 1, {kClient, kHelloText}},
      {"v1 and two commands in one segment",
       {{0, Cat(v1, Cat(kHello, kSetStation))}},
       2,
       {kClient, kHelloText, kSetText}},
      {"v1 in three pieces, HELLO split off its end",
       {{0, Part(v1, 0, 3)}, {10, Part(v1, 3, 30)}, {10, Cat(Part(v1, 30, v1.size()), {0x00})}, {10, {0x13, 0x88}}},
       1,
       {kClient, kHelloText}},
      {"v1 split inside CR LF", {{0, Part(v1, 0, v1.size() - 1)}, {10, Cat({'\n'}, kHello)}}, 1, {kClient, kHelloText}},
      {"v2 and HELLO in one segment", {{0, Cat(kV2, kHello)}}, 1, {kClient, kHelloText}},
      {"v2 split after its fixed part",
       {{0, Part(kV2, 0, 16)}, {10, Part(kV2, 16, kV2.size())}, {10, kHello}},
       1,
       {kClient, kHelloText}},
      {"v2 split inside its signature",
       {{0, Part(kV2, 0, 5)}, {10, Cat(Part(kV2, 5, kV2.size()), kHello)}},
       1,
       {kClient, kHelloText}},
      {"UNKNOWN names nobody", {{0, Text("PROXY UNKNOWN\r\n")}, {10, kHello}}, 1, {"-", kHelloText}},
      {"no header", {{0, kHello}}, 0, {"not a PROXY protocol header"}},
      {"nothing within the limit", {{400, v1}}, 0, {kTimeout}},
      {"rest of the header too late", {{0, Part(v1, 0, 20)}, {400, Part(v1, 20, v1.size())}}, 0, {kTimeout}},
      {"closed mid-header", {{0, Part(kV2, 0, 20)}, {-1, {}}}, 0, {"EOF"}},
      {"closed before any byte", {{-1, {}}}, 0, {"EOF"}},
      // Whom the header names is judged once it is whole; this balancer is
      // on loopback, so it may name loopback clients.
      {"naming a broadcast address",
       {{0, Text("PROXY TCP4 255.255.255.255 203.0.113.7 1 2\r\n")}},
       0,
       {"source address 255.255.255.255 is the broadcast address"}},
      {"naming a multicast group, v2",
       {{0, Cat(Part(kV2, 0, 16), {224, 0, 0, 9})}, {10, Part(kV2, 20, kV2.size())}},
       0,
       {"source address 224.0.0.9 is multicast"}},
      {"naming a loopback client",
       {{0, Text("PROXY TCP4 127.0.0.2 127.0.0.1 35646 16800\r\n")}, {10, kHello}},
       1,
       {"127.0.0.2:35646", kHelloText}},
      {"bad header after a good start",
       {{0, Text("PROXY TCP4 10.0.0.1 ")}, {10, Text("x 1 2\r\n")}},
       0,
       {"version 1 header: malformed destination address"}},
  };
  // A fresh connection per case keeps each script's timing and closes from affecting the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderConnection conn;
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      if (w == kTimeout) w = conn.Timeout();
    }
    // The whole vector is compared, so an extra command read or a missing error entry fails the
    // case as well.
    EXPECT_EQ(conn.Run(c.script, c.commands), want);
  }
}

}  // namespace
}  // namespace velmora::netio
