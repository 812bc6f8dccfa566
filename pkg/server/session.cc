#include "pkg/server/session.h"

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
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
#include "pkg/message/command_reader.h"
#include "pkg/message/reply.h"
#include "pkg/netio/proxy_header_reader.h"
#include "pkg/server/control_conn.h"
#include "pkg/server/forwarder.h"
#include "pkg/server/metrics.h"
#include "pkg/server/output.h"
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

// The bytes a balancer's header arrives with go to the command reader,
// which must be able to hold them all.
static_assert(netio::kMaxProxyHeaderSize <= message::kCommandBufferSize);

// Why a short task of the session's is started.
enum class Step { kOpen, kCommand };

// Allocates a handler's operation at its own size. Asio's default recycles
// blocks per thread and hands whatever cached block is large enough; for
// the one wait every idle session keeps pending, that is often a block
// sized for a write, twice as large.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  bool operator==(const ExactAllocator&) const = default;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(message::ControlSocket socket, asio::ip::tcp::endpoint peer, ChanNet& registry, bool fromBalancer)
      : conn_(std::move(socket)),
        peer_(peer),
        registry_(registry),
        id_(base::FormatEndpoint(peer.address(), peer.port())),
        reader_(conn_.socket(), peer_),
        forwarder_(conn_, registry, id_),
        fromBalancer_(fromBalancer) {}

  // Should a session go without ending (its last task failed inside its
  // ending), its forwarder must still let go of the channel, which would
  // otherwise hand it things after it has gone.
  ~Session() {
    if (listening_) dataChannel_.Close();
  }

  // Starts a short task of the session's on its executor.
  void Spawn(Step step) {
    asio::co_spawn(conn_.socket().get_executor(), Run(shared_from_this(), step), ReportEnd("session"));
  }

 private:
  // Runs one step, then waits for the next command or ends the session.
  // Whatever goes wrong belongs to this client alone: its session ends the
  // ordinary way and every other session runs on.
  static asio::awaitable<void> Run(std::shared_ptr<Session> self, Step step) {
    bool goOn = false;
    try {
      if (step == Step::kOpen) {
        goOn = co_await self->Open();
      } else {
        goOn = co_await self->ServeCommand();
      }
    } catch (const std::exception& e) {
      ReportUnexpected("session " + self->id_, e.what());
    } catch (...) {
      ReportUnexpected("session " + self->id_, "unknown exception");
    }
    if (goOn) {
      self->WaitForCommand();
    } else {
      co_await self->End();
    }
  }

  // Until the next command's first bytes arrive the session holds nothing
  // but this wait; whatever ends it, the read that follows reports.
  void WaitForCommand() {
    if (reader_.Buffered() > 0) return Spawn(Step::kCommand);  // a command is under way
    conn_.socket().async_wait(
        message::ControlSocket::wait_read,
        asio::bind_allocator(ExactAllocator<void>(),
                             [self = shared_from_this()](std::error_code) { self->Spawn(Step::kCommand); }));
  }

  // The session's opening: a trusted balancer's header, then HELLO. False
  // if the session ends.
  asio::awaitable<bool> Open() {
    // A trusted balancer's header comes first and shares the first
    // command's time limit.
    const auto helloDeadline = std::chrono::steady_clock::now() + message::kCommandReadTimeout;
    if (fromBalancer_) {
      const bool named = co_await TakeBalancerHeader(helloDeadline);
      if (!named) co_return false;
    }
    const bool greeted = co_await Greet();
    co_return greeted;
  }

  // Expects HELLO, answers WELCOME and starts the forwarder. False if the
  // session ends.
  asio::awaitable<bool> Greet() {
    co_await Log("new client connected; expecting HELLO");
    base::Result<Command> first = co_await reader_.ReadCommand(true);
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
    co_await conn_.Write(Welcome(registry_.NumStations()));
    const bool started = co_await StartForwarder(hello->UdpPort);
    co_return started;
  }

  // Reads one command and serves it. False if the session ends.
  asio::awaitable<bool> ServeCommand() {
    base::Result<Command> next = co_await reader_.ReadCommand(false);
    if (!next) {
      end_ = SessionEndOfReadError(next.error().text);
      co_await Log("error unmarshalling data: " + next.error().text);
      co_return false;
    }
    if (const auto* again = std::get_if<HelloCommand>(&next.value())) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log("received duplicate hello  " + FormatCommand(*again));
      co_await conn_.Write(Invalid("received duplicate hello"));
      co_return false;
    }
    const bool tuned = co_await Tune(std::get<SetStationCommand>(next.value()));
    co_return tuned;
  }

  // Reads the trusted balancer's header. The client it names, if any, stands
  // for the balancer from then on: in every log line, the AddrID and the
  // stream's destination. The client's bytes that came with the header go
  // to the command reader, and the header's time limit is HELLO's too.
  // False if the session ends.
  asio::awaitable<bool> TakeBalancerHeader(std::chrono::steady_clock::time_point deadline) {
    base::Result<netio::ProxyHeaderRead> header = co_await netio::ReadProxyHeader(conn_.socket(), peer_, deadline);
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
    reader_.Feed(header->rest);
    reader_.SetHelloDeadline(deadline);
    co_return true;
  }

  // Registers the listener and starts its forwarder; from here on, ending
  // the session undoes both. The session is known by its AddrID from here
  // on. False if the session ends.
  asio::awaitable<bool> StartForwarder(uint16_t udpPort) {
    base::Result<asio::ip::address_v4> streamAddress = StreamAddress(peer_.address(), udpPort);
    if (!streamAddress) {
      end_ = SessionEnd::kUdpSetup;
      co_await Log("error setting up udp server: " + streamAddress.error().text);
      co_return false;
    }
    id_ = base::FormatEndpoint(*streamAddress, udpPort);
    dataChannel_ = registry_.NewDataChannel(id_);
    handleUDPConnection(forwarder_, dataChannel_, weak_from_this());
    listening_ = true;
    co_return true;
  }

  // Tunes the listener to the requested station and announces its song.
  // False if the session ends.
  asio::awaitable<bool> Tune(SetStationCommand set) {
    // The balancer spoke for itself, so the peer address is the balancer's:
    // a stream would go to the balancer's host, at a port its client chose.
    if (namesNobody_) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log(
          "received SET_STATION on a connection that names no client, sending INVALID_COMMAND; "
          "closing connection");
      co_await conn_.Write(Invalid("a connection whose proxy header names no client cannot tune to a station"));
      co_return false;
    }
    // A session from the same address with the same UDP port may have come
    // and gone since this one registered, taking the shared entry with it:
    // the station looks the channel up as it subscribes, so there must be
    // one.
    registry_.KeepDataChannel(id_, dataChannel_);
    // Station numbers are signed on the inside: 65535 is station -1, which
    // never exists.
    base::MaybeError switchError = co_await registry_.SwitchStation(id_, static_cast<StationID>(set.StationNumber));
    if (switchError) {
      end_ = SessionEnd::kInvalidCommand;
      co_await Log("received request for invalid station, sending INVALID_COMMAND; closing connection");
      co_await conn_.Write(Invalid("server received a SET_STATION command with an invalid station number"));
      co_return false;
    }
    std::optional<Station> station = registry_.GetCurrentStation(id_);
    if (!station) {
      end_ = SessionEnd::kStationLost;
      co_await Log("error setting station");
      co_return false;
    }
    // The forwarder learns the name first, before the client does and as
    // soon after the station took the listener as can be: an end-of-song
    // marker that reaches the forwarder before the name is announced with
    // the previous one.
    const SongChannel songChannel(dataChannel_);
    co_await songChannel.Send(station->SongName);
    co_await PrintLine(Format("session id %s: received SET_STATION to station %d\n", id_.c_str(), station->ID));
    co_await conn_.Write(Announce(station->SongName));
    co_return true;
  }

  // Undoes what the session set up, newest first. Only once the station has
  // dropped the listener is it safe to stop the forwarder: nothing can be
  // handed to it any more.
  asio::awaitable<void> End() {
    if (listening_) {
      co_await registry_.DisconnectStation(id_);
      StopForwarder(dataChannel_, SongChannel(dataChannel_));
      co_await PrintLine(Format("session id %s: client closed connection\n", id_.c_str()));
    }
    conn_.Close();
    Metrics().CountSessionEnd(end_);
  }

  // Waits until the line is out: a standard output that nobody reads holds
  // up this session alone, never the loop.
  asio::awaitable<void> Log(std::string what) {
    std::string line = "session id " + id_ + ": " + what + "\n";
    co_await PrintLine(std::move(line));
  }

  ControlConn conn_;
  asio::ip::tcp::endpoint peer_;  // as accepted, or the client a balancer's header names
  ChanNet& registry_;
  std::string id_;  // the peer address, then the AddrID
  message::CommandReader reader_;
  DataChannel dataChannel_;  // the listener's, once registered
  Forwarder forwarder_;
  const bool fromBalancer_;
  bool namesNobody_ = false;  // the balancer's header was LOCAL or UNKNOWN
  bool listening_ = false;    // registered, with its forwarder started
  // Why the session ended, for the metrics; set beside each end's log line.
  // A session that ends without one has failed unexpectedly.
  SessionEnd end_ = SessionEnd::kInternal;
};

}  // namespace

void handleTCPConnection(message::ControlSocket socket, asio::ip::tcp::endpoint peer, ChanNet& registry,
                         bool fromBalancer) {
  Metrics().CountSessionStart();
  std::make_shared<Session>(std::move(socket), peer, registry, fromBalancer)->Spawn(Step::kOpen);
}

}  // namespace velmora::server
