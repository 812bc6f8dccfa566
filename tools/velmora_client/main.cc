// velmora_client: plays one station of a velmora server.
//
//   velmora_client [--udp-port N] HOST PORT STATION
//
// Says HELLO with its UDP port, tunes to STATION and copies every datagram's
// payload to standard output in arrival order, so that the output can be
// piped into a player. Progress and the server's messages go to standard
// error. A station number and Enter on standard input retunes; "q" or an
// interrupt (Ctrl-C, SIGTERM) quits. The end of standard input only stops
// the commands: started from a script or a service, the client plays on.
//
// Exit status: 0 after "q", an interrupt, or when standard output's reader
// has gone; 1 when the connection is refused or lost or the server answers
// INVALID_COMMAND; 2 for a bad command line.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/message/command.h"
#include "pkg/message/reply_reader.h"
#include "tools/velmora_client/line_source.h"

namespace velmora::client {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(use_awaitable);

constexpr const char* kUsage =
    "usage: velmora_client [--udp-port N] HOST PORT STATION\n"
    "\n"
    "Plays STATION of the velmora server at HOST:PORT: every datagram's payload\n"
    "goes to standard output, for example\n"
    "  velmora_client 127.0.0.1 16800 0 | mpg123 -\n"
    "Standard error shows the station count and each announcement. Type a\n"
    "station number and Enter to retune; q or Ctrl-C quits.\n"
    "\n"
    "  --udp-port N   receive the stream on UDP port N (default: any free port)\n"
    "  --help         show this text\n";

struct Options {
  std::string host;
  std::string port;
  uint16_t station = 0;
  uint16_t udpPort = 0;
};

void Say(const std::string& line) {
  std::string text = line + "\n";
  // One write per line, so that lines stay whole beside other output.
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

std::optional<uint16_t> ParseU16(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long v = std::stoul(s);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Parses the command line; exits for --help and for mistakes.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    std::optional<uint16_t> port;
    if (a == "--udp-port" && i + 1 < argc && (port = ParseU16(argv[i + 1]))) {
      o.udpPort = *port;
      ++i;
      continue;
    }
    if (a.rfind("--udp-port=", 0) == 0 && (port = ParseU16(a.substr(11)))) {
      o.udpPort = *port;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      Say("velmora_client: bad option " + a);
      std::fputs(kUsage, stderr);
      std::exit(2);
    }
    positional.push_back(a);
  }
  std::optional<uint16_t> station;
  if (positional.size() != 3 || !(station = ParseU16(positional[2]))) {
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  o.host = positional[0];
  o.port = positional[1];
  o.station = *station;
  return o;
}

class Client {
 public:
  Client(asio::io_context& io, Options options)
      : io_(io), options_(std::move(options)), control_(io), stream_(io), keyboard_(io) {}

  // The whole life of the client; returns the exit status.
  awaitable<int> Run() {
    if (auto err = OpenStream()) {
      Say("velmora_client: cannot open UDP port " + std::to_string(options_.udpPort) + ": " + *err);
      co_return 1;
    }
    std::optional<std::string> connectError = co_await Connect();
    if (auto err = connectError) {
      Say("velmora_client: cannot connect to " + options_.host + ":" + options_.port + ": " + *err);
      co_return 1;
    }
    const message::Command hello = message::HelloCommand{stream_.local_endpoint().port()};
    co_await Send(hello);
    auto welcome = co_await NextReply();
    if (!welcome) co_return 1;
    if (auto* w = std::get_if<message::WelcomeReply>(&*welcome)) {
      Say("connected to " + options_.host + ":" + options_.port + ", " + std::to_string(w->StationCount) + " stations");
    } else if (!Report(*welcome)) {
      co_return 1;
    }
    const message::Command tune = message::SetStationCommand{options_.station};
    co_await Send(tune);
    // Whichever ends first decides the outcome; the others are cancelled.
    auto done = co_await (ReadReplies() || Play() || ReadKeyboard() || Interrupted());
    co_return std::visit([](int status) { return status; }, done);
  }

 private:
  std::optional<std::string> OpenStream() {
    std::error_code ec;
    stream_.open(udp::v4(), ec);
    if (!ec) stream_.bind(udp::endpoint(udp::v4(), options_.udpPort), ec);
    if (ec) return ec.message();
    return std::nullopt;
  }

  awaitable<std::optional<std::string>> Connect() {
    tcp::resolver resolver(io_);
    auto [rec, endpoints] = co_await resolver.async_resolve(tcp::v4(), options_.host, options_.port, kNoThrow);
    if (rec) co_return rec.message();
    std::error_code last = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      std::error_code ignored;
      control_.close(ignored);
      auto [ec] = co_await control_.async_connect(e.endpoint(), kNoThrow);
      if (!ec) {
        control_.set_option(tcp::no_delay(true), ignored);
        co_return std::nullopt;
      }
      last = ec;
    }
    co_return last.message();
  }

  awaitable<void> Send(const message::Command& c) {
    // A failed write shows up as the connection's end on the next read.
    co_await asio::async_write(control_, asio::buffer(message::MarshalCommand(c)), kNoThrow);
  }

  // The next reply from the server; nullopt (after saying why) when the
  // connection ended or went out of step.
  awaitable<std::optional<message::Reply>> NextReply() {
    for (;;) {
      auto next = replies_.Next();
      if (!next.ok()) {
        Say("velmora_client: garbled reply from the server: " + next.error().text);
        co_return std::nullopt;
      }
      if (next.value()) co_return next.value();
      uint8_t buf[512];
      auto [ec, n] = co_await control_.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec == asio::error::operation_aborted) co_return std::nullopt;  // we are quitting
      if (ec == asio::error::eof) {
        Say("velmora_client: the server closed the connection");
        co_return std::nullopt;
      }
      if (ec) {
        Say("velmora_client: lost the connection to the server: " + ec.message());
        co_return std::nullopt;
      }
      replies_.Feed(std::span<const uint8_t>(buf, n));
    }
  }

  // Shows one reply; false when it ends the client.
  bool Report(const message::Reply& r) {
    if (auto* a = std::get_if<message::AnnounceReply>(&r)) {
      Say("now playing: " + a->SongName);
      return true;
    }
    if (auto* i = std::get_if<message::InvalidCommandReply>(&r)) {
      Say("velmora_client: the server refused a command: " + i->ReplyString);
      return false;
    }
    Say("velmora_client: unexpected WELCOME from the server");
    return false;
  }

  awaitable<int> ReadReplies() {
    for (;;) {
      auto r = co_await NextReply();
      if (!r || !Report(*r)) co_return 1;
    }
  }

  // Copies datagrams to standard output. A blocking write is what we want:
  // a player that reads slowly paces us, and the socket buffer absorbs it.
  awaitable<int> Play() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await stream_.async_receive(asio::buffer(buf), kNoThrow);
      if (ec == asio::error::connection_refused) continue;
      if (ec == asio::error::operation_aborted) co_return 0;  // we are quitting
      if (ec) {
        Say("velmora_client: cannot receive the stream: " + ec.message());
        co_return 1;
      }
      for (size_t off = 0; off < n;) {
        ssize_t w = ::write(STDOUT_FILENO, buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) co_return 0;  // the player has gone; nothing left to do
        off += static_cast<size_t>(w);
      }
    }
  }

  awaitable<int> ReadKeyboard() {
    for (;;) {
      auto line = co_await keyboard_.NextLine();
      if (!line) break;
      std::string word = Trim(*line);
      if (word == "q") co_return 0;
      if (word.empty()) continue;
      if (auto station = ParseU16(word)) {
        const message::Command retune = message::SetStationCommand{*station};
        co_await Send(retune);
      } else {
        Say("velmora_client: not a station number: " + word);
      }
    }
    // The end of input stops the commands only: the stream plays on until
    // the server closes or an interrupt comes.
    asio::steady_timer never(io_, asio::steady_timer::time_point::max());
    co_await never.async_wait(kNoThrow);
    co_return 0;
  }

  // Ctrl-C or a polite kill: quit cleanly.
  awaitable<int> Interrupted() {
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    co_await signals.async_wait(kNoThrow);
    co_return 0;
  }

  static std::string Trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  }

  asio::io_context& io_;
  Options options_;
  tcp::socket control_;
  udp::socket stream_;
  LineSource keyboard_;
  message::ReplyReader replies_;
};

}  // namespace
}  // namespace velmora::client

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = velmora::client::ParseArgs(argc, argv);
  asio::io_context io(1);
  velmora::client::Client client(io, options);
  int status = 1;
  asio::co_spawn(io, client.Run(), [&](std::exception_ptr e, int s) {
    status = s;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        velmora::client::Say(std::string("velmora_client: ") + ex.what());
        status = 1;
      }
    }
    io.stop();
  });
  io.run();
  return status;
}
