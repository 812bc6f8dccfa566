#include "pkg/server/session.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/endpoint.h"
#include "pkg/message/command.h"
#include "pkg/message/reply.h"
#include "pkg/message/util.h"
#include "pkg/server/control_conn.h"
#include "pkg/server/forwarder.h"
#include "pkg/server/metrics.h"
#include "pkg/server/output.h"
#include "pkg/server/proxy_header_reader.h"
#include "pkg/server/task_end.h"

namespace velmora::server {
namespace {

using message::Command;
using message::FormatCommand;
using message::HelloCommand;
using message::SetStationCommand;

// The wire form of each reply.
std::vector<uint8_t> Welcome(StationID count) {
  return message::WelcomeReply{static_cast<uint16_t>(count)}.MarshalReply();
}
std::vector<uint8_t> Announce(const std::string& songName) { return message::AnnounceReply{songName}.MarshalReply(); }
std::vector<uint8_t> Invalid(const std::string& reason) { return message::InvalidCommandReply{reason}.MarshalReply(); }

// Undo steps armed as a session acquires things, run newest first when it
// ends. Steps may suspend (detaching waits for the station), which is why
// they are run explicitly rather than from destructors.
class ExitActions {
 public:
  using Action = std::function<asio::awaitable<void>()>;

  void Arm(Action action) { actions_.push_back(std::move(action)); }

  asio::awaitable<void> RunAll() {
    while (!actions_.empty()) {
      Action action = std::move(actions_.back());
      actions_.pop_back();
      co_await action();
    }
  }

 private:
  std::vector<Action> actions_;
};

class Session {
 public:
  Session(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, ChanNet& registry, bool fromBalancer)
      : conn_(std::make_shared<ControlConn>(std::move(socket))),
        peer_(peer),
        registry_(registry),
        fromBalancer_(fromBalancer),
        id_(base::FormatEndpoint(peer.address(), peer.port())) {}

  // Runs a session on `socket`, then its exit actions, even if the session
  // failed unexpectedly. The session lives in this coroutine's frame.
  static asio::awaitable<void> Run(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, ChanNet& registry,
                                   bool fromBalancer) {
    Session session(std::move(socket), peer, registry, fromBalancer);
    Metrics().CountSessionStart();
    // Whatever goes wrong belongs to this client alone: its session ends
    // the ordinary way and every other session runs on.
    try {
      co_await session.Serve();
    } catch (const std::exception& e) {
      ReportUnexpected("session " + session.id_, e.what());
    } catch (...) {
      ReportUnexpected("session " + session.id_, "unknown exception");
    }
    co_await session.exits_.RunAll();
    Metrics().CountSessionEnd(session.end_);
  }

 private:
  // The session's life. It keeps little across its waits: each step's
  // temporaries live in the step's own frame, which goes when it is done,
  // and a session spends nearly all of its life waiting for a command.
  asio::awaitable<void> Serve() {
    exits_.Arm([conn = conn_]() -> asio::awaitable<void> {
      conn->Close();
      co_return;
    });
    // A trusted balancer's header comes first and shares the first
    // command's time limit.
    const auto helloDeadline = std::chrono::steady_clock::now() + message::kCommandReadTimeout;
    std::vector<uint8_t> pending;  // the client's bytes read along with the header
    if (fromBalancer_) {
      const bool named = co_await TakeBalancerHeader(helloDeadline, &pending);
      if (!named) co_return;
    }
    message::CommandReader reader(conn_->socket(), peer_);
    if (fromBalancer_) {
      reader.Feed(pending);
      reader.SetHelloDeadline(helloDeadline);
    }
    const bool greeted = co_await Greet(reader);
    if (!greeted) co_return;
    for (;;) {
      if (reader.Buffered() == 0) {
        // Whatever ends this wait for the next command's first bytes, the
        // read that follows reports.
        std::tuple<std::error_code> waited = co_await conn_->socket().async_wait(
            asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
        static_cast<void>(waited);
      }
      const bool goOn = co_await ServeCommand(reader);
      if (!goOn) co_return;
    }
  }

  // Expects HELLO, answers WELCOME and starts the forwarder. False if the
  // session ends.
  asio::awaitable<bool> Greet(message::CommandReader& reader) {
    co_await Log("new client connected; expecting HELLO");
    base::Result<Command> first = co_await reader.ReadCommand(true);
    if (!first) {
      end_ = SessionEndOfReadError(first.error().text);
      co_await Log("error unmarshalling data: " + first.error().text);
      co_return false;
    }
    const auto* hello = std::get_if<HelloCommand>(&first.value());
    if (!hello) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log("expected hello, received  " + FormatCommand(first.value()));
      co_return false;
    }
    co_await Log("HELLO received; sending WELCOME, expecting SET_STATION");
    co_await conn_->Write(Welcome(registry_.NumStations()));
    const bool started = co_await StartForwarder(hello->UdpPort);
    co_return started;
  }

  // Reads one command and serves it. False if the session ends.
  asio::awaitable<bool> ServeCommand(message::CommandReader& reader) {
    base::Result<Command> next = co_await reader.ReadCommand(false);
    if (!next) {
      end_ = SessionEndOfReadError(next.error().text);
      co_await Log("error unmarshalling data: " + next.error().text);
      co_return false;
    }
    if (const auto* again = std::get_if<HelloCommand>(&next.value())) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log("received duplicate hello  " + FormatCommand(*again));
      co_await conn_->Write(Invalid("received duplicate hello"));
      co_return false;
    }
    const bool tuned = co_await Tune(std::get<SetStationCommand>(next.value()));
    co_return tuned;
  }

  // Reads the trusted balancer's header. The client it names, if any, stands
  // for the balancer from then on: in every log line, the AddrID and the
  // stream's destination. `pending` gets the client's bytes that came with
  // the header. False if the session ends.
  asio::awaitable<bool> TakeBalancerHeader(std::chrono::steady_clock::time_point deadline,
                                           std::vector<uint8_t>* pending) {
    base::Result<ProxyHeaderRead> header = co_await ReadProxyHeader(conn_->socket(), peer_, deadline);
    if (!header) {
      end_ = SessionEnd::kProxyHeader;
      co_await Log("error reading proxy header: " + header.error().text);
      co_return false;
    }
    if (header->header.source) {
      peer_ = *header->header.source;
      id_ = base::FormatEndpoint(peer_.address(), peer_.port());
    } else {
      namesNobody_ = true;
    }
    *pending = std::move(header->rest);
    co_return true;
  }

  // Registers the listener, starts its forwarder and arms their undoing. The
  // session is known by its AddrID from here on. False if the session ends.
  asio::awaitable<bool> StartForwarder(uint16_t udpPort) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::endpoint udpAddress(peer_.address(), peer_.port());
    base::Result<asio::ip::udp::socket> udp = OpenForwarderSocket(executor, udpAddress, udpPort);
    if (!udp) {
      end_ = SessionEnd::kUdpSetup;
      co_await Log("error setting up udp server: " + udp.error().text);
      co_return false;
    }
    addr_ = base::FormatEndpoint(peer_.address(), udpPort);
    id_ = addr_;
    DataChannel dataChannel = registry_.NewDataChannel(addr_);
    SongChannel songChannel(dataChannel);
    songChannel_ = songChannel;
    asio::co_spawn(executor,
                   handleUDPConnection(conn_, std::move(udp.value()), dataChannel, songChannel, registry_, addr_),
                   ReportEnd("forwarder"));

    exits_.Arm([id = id_]() -> asio::awaitable<void> {
      co_await PrintLine(Format("session id %s: client closed connection\n", id.c_str()));
    });
    // Only once the station has dropped the listener (the step below, which
    // runs first) is it safe to stop the forwarder: nothing can be handed to
    // it any more.
    exits_.Arm([dataChannel, songChannel]() -> asio::awaitable<void> {
      StopForwarder(dataChannel, songChannel);
      co_return;
    });
    exits_.Arm([&registry = registry_, addr = addr_]() -> asio::awaitable<void> {
      co_await registry.DisconnectStation(addr);
    });
    co_return true;
  }

  // Tunes the listener to the requested station and announces its song.
  // False if the session ends.
  asio::awaitable<bool> Tune(SetStationCommand set) {
    // The balancer spoke for itself, so the peer address is the balancer's:
    // a stream would go to the balancer's host, at a port its client chose.
    if (namesNobody_) {
      co_await Log("received SET_STATION on a connection that names no client, sending INVALID_COMMAND; "
                   "closing connection");
      co_await conn_->Write(Invalid("a connection whose proxy header names no client cannot tune to a station"));
      co_return false;
    }
    // Station numbers are signed on the inside: 65535 is station -1, which
    // never exists.
    base::MaybeError switchError = co_await registry_.SwitchStation(addr_, static_cast<StationID>(set.StationNumber));
    if (switchError) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log("received request for invalid station, sending INVALID_COMMAND; closing connection");
      co_await conn_->Write(Invalid("server received a SET_STATION command with an invalid station number"));
      co_return false;
    }
    std::optional<Station> station = registry_.GetCurrentStation(addr_);
    if (!station) {
      end_ = SessionEnd::kStationLost;
      co_await Log("error setting station");
      co_return false;
    }
    // The forwarder learns the name first, before the client does and as
    // soon after the station took the listener as can be: an end-of-song
    // marker that reaches the forwarder before the name is announced with
    // the previous one.
    co_await songChannel_->Send(station->SongName);
    co_await PrintLine(Format("session id %s: received SET_STATION to station %d\n", id_.c_str(), station->ID));
    co_await conn_->Write(Announce(station->SongName));
    co_return true;
  }

  // Waits until the line is out: a standard output that nobody reads holds
  // up this session alone, never the loop.
  asio::awaitable<void> Log(std::string what) {
    std::string line = "session id " + id_ + ": " + what + "\n";
    co_await PrintLine(std::move(line));
  }

  std::shared_ptr<ControlConn> conn_;
  asio::ip::tcp::endpoint peer_;  // as accepted, or the client a balancer's header names
  ChanNet& registry_;
  const bool fromBalancer_;
  bool namesNobody_ = false;  // the balancer's header was LOCAL or UNKNOWN
  std::string id_;    // the peer address, then the AddrID
  AddrID addr_;       // set once HELLO is accepted
  std::optional<SongChannel> songChannel_;  // set with the forwarder
  ExitActions exits_;
  // Why the session ended, for the metrics; set beside each end's log line.
  // A session that ends without one has failed unexpectedly.
  SessionEnd end_ = SessionEnd::kInternal;
};

}  // namespace

asio::awaitable<void> handleTCPConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                          ChanNet& registry, bool fromBalancer) {
  return Session::Run(std::move(socket), peer, registry, fromBalancer);
}

}  // namespace velmora::server
