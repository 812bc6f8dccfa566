#include "tools/velmora_loadgen/loadgen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include "pkg/message/command.h"
#include "pkg/message/reply_reader.h"
#include "tools/velmora_loadgen/intake.h"
#include "tools/velmora_loadgen/proc_stats.h"
#include "tools/velmora_loadgen/station_tally.h"
#include "tools/velmora_loadgen/stream_verifier.h"

namespace velmora::loadgen {
namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A chunk's arrivals are tallied once its first arrival is this old; by then
// every listener has long had it.
constexpr int64_t kTallyAgeNs = 2'000'000'000;
// How far from a station's stream a new listener may be and still be on it.
constexpr int64_t kStreamToleranceNs = 2'000'000'000;
constexpr size_t kMaxNotes = 10;

uint32_t ClampUs(int64_t ns) { return static_cast<uint32_t>(std::clamp<int64_t>(ns / 1000, 0, UINT32_MAX)); }

struct Station {
  std::string song;
  std::shared_ptr<const StationFile> file;
  // One stream per server that plays the station: behind a load balancer,
  // each server plays the same file at its own position.
  std::vector<std::unique_ptr<StationTally>> streams;
};

struct Listener {
  explicit Listener(asio::io_context& io) : control(io) {}
  int index = 0;
  int station = 0;
  tcp::socket control;
  message::ReplyReader replies;
  bool joiner = false;  // of the group that joins as the window opens
  bool welcomed = false;
  bool tuned = false;
  int earlyAnnounces = 0;  // announcements before the tuning answer
  std::unique_ptr<StreamVerifier> verifier;
  bool placed = false;
  StationTally* stream = nullptr;  // set once placed
  uint64_t base = 0;               // verifier position + base = stream position
  int64_t lastArrivalNs = 0;
  // Datagrams that came before the song (and so the file) was known.
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> early;
};

// The longest a ready connection or timer waits while the thread waits for
// datagrams.
constexpr int kIdleWaitMs = 1;

class Engine {
 public:
  Engine(asio::io_context& io, const Options& o) : io_(io), o_(o), timer_(io) {}

  awaitable<void> Run() {
    const bool prepared = co_await Prepare();
    if (!prepared) co_return;
    const auto drops0 = UdpReceiveBufferErrors();
    const auto backlog0 = BacklogDrops();
    asio::co_spawn(io_, Tally(), asio::detached);
    if (o_.progress) asio::co_spawn(io_, Progress(), asio::detached);
    co_await ConnectAll();
    co_await Sleep(o_.settle);
    co_await Measure();
    // Let the window's last chunks reach everyone, then count them all.
    co_await Sleep(1.0);
    stopping_ = true;
    const auto drops1 = UdpReceiveBufferErrors();
    if (drops0 && drops1) f_.rcvbufDrops = *drops1 - *drops0;
    const auto backlog1 = BacklogDrops();
    if (backlog0 && backlog1) f_.backlogDrops = *backlog1 - *backlog0;
    TallyChunks(INT64_MAX);
    Summarise();
    io_.stop();
  }

  Figures& figures() { return f_; }
  // Null until the run has set it up.
  DatagramIntake* intake() { return intake_.get(); }

 private:
  void Note(const std::string& what) {
    if (f_.notes.size() < kMaxNotes) f_.notes.push_back(what);
  }

  awaitable<void> Sleep(double seconds) {
    timer_.expires_after(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
    co_await timer_.async_wait(kNoThrow);
  }

  // Resolves the server and sets up the datagram intake.
  awaitable<bool> Prepare() {
    f_.clients = o_.clients + o_.join;
    f_.first.clients = o_.clients;
    f_.join.clients = o_.join;
    tcp::resolver resolver(io_);
    auto [ec, endpoints] = co_await resolver.async_resolve(tcp::v4(), o_.host, o_.port, kNoThrow);
    if (ec || endpoints.empty()) {
      Note("cannot resolve " + o_.host + ":" + o_.port + ": " + ec.message());
      co_return false;
    }
    server_ = endpoints.begin()->endpoint();
    DatagramIntake::Sink sink = [this](int listener, std::span<const uint8_t> data, int64_t ns) {
      OnArrival(*listeners_[static_cast<size_t>(listener)], data, ns);
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(server_.address().to_v4().to_uint());
    to.sin_port = htons(server_.port());
    const base::Result<in_addr_t> local = LocalAddressTowards(to);
    if (!local.ok()) {
      Note(local.error().text);
      co_return false;
    }
    auto intake = DatagramIntake::Create(f_.clients, local.value(), std::move(sink));
    if (!intake.ok()) {
      Note(intake.error().text);
      co_return false;
    }
    intake_ = std::move(intake.value());
    serverDir_ = o_.serverDir;
    if (serverDir_.empty() && o_.serverPid > 0) serverDir_ = ProcessCwd(o_.serverPid).value_or("");
    if (serverDir_.empty()) serverDir_ = ".";
    if (o_.serverPid > 0) f_.idleRssBytes = ProcessRssBytes(o_.serverPid).value_or(0);
    for (int i = 0; i < f_.clients; ++i) {
      listeners_.push_back(std::make_unique<Listener>(io_));
      listeners_.back()->index = i;
      listeners_.back()->joiner = i >= o_.clients;
    }
    co_return true;
  }

  // Connects every listener: the first alone (its WELCOME tells how many
  // stations there are), then the rest at the requested rate.
  awaitable<void> ConnectAll() {
    start_ = std::chrono::steady_clock::now();
    asio::co_spawn(io_, RunListener(*listeners_[0]), asio::detached);
    while (f_.welcomed + Failed() == 0) co_await Sleep(0.005);
    if (f_.stations == 0) co_return;  // the first could not get in; nor will the rest
    for (int i = 1; i < o_.clients; ++i) {
      if (o_.connectRate > 0) {
        timer_.expires_at(start_ + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / o_.connectRate)));
        co_await timer_.async_wait(kNoThrow);
      }
      asio::co_spawn(io_, RunListener(*listeners_[i]), asio::detached);
    }
    // Wait until each is tuned or has failed, for at most two minutes.
    for (int waited = 0; f_.first.tuned + Failed() < o_.clients && waited < 12000; ++waited) co_await Sleep(0.01);
  }

  // The second group: every one of them at once, while the first streams.
  void JoinAll() {
    joinStart_ = std::chrono::steady_clock::now();
    for (int i = o_.clients; i < f_.clients; ++i) asio::co_spawn(io_, RunListener(*listeners_[i]), asio::detached);
  }

  Arrival& GroupOf(const Listener& l) { return l.joiner ? f_.join : f_.first; }

  double SinceGroupStart(const Listener& l) const {
    const auto from = l.joiner ? joinStart_ : start_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }

  int Failed() const { return f_.connectFailures + f_.closedByServer + f_.invalidCommands; }

  double SinceStart() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

  awaitable<void> Measure() {
    windowStartNs_ = RealtimeNs();
    windowEndNs_ = windowStartNs_ + static_cast<int64_t>(o_.duration * 1e9);
    const auto cpu0 = o_.serverPid > 0 ? ProcessCpuNs(o_.serverPid) : std::nullopt;
    if (o_.join > 0 && f_.stations > 0) JoinAll();
    co_await Sleep(o_.duration);
    windowEndNs_ = RealtimeNs();
    f_.windowSeconds = static_cast<double>(windowEndNs_ - windowStartNs_) / 1e9;
    if (o_.serverPid > 0) {
      const auto cpu1 = ProcessCpuNs(o_.serverPid);
      f_.loadedRssBytes = ProcessRssBytes(o_.serverPid).value_or(0);
      if (cpu0 && cpu1) {
        f_.serverSampled = true;
        f_.serverCpuSeconds = static_cast<double>(*cpu1 - *cpu0) / 1e9;
      }
    }
  }

  // One listener's control connection, from connecting to the end of the run.
  awaitable<void> RunListener(Listener& l) {
    const bool connected = co_await Connect(l);
    if (connected) co_await ReadReplies(l);
  }

  awaitable<bool> Connect(Listener& l) {
    const base::Result<uint16_t> port = intake_->Open(l.index);
    if (!port.ok()) {
      Note(port.error().text);
      ++f_.connectFailures;
      co_return false;
    }
    // The server allows 100 ms from accepting a connection to its HELLO, and
    // it may accept as soon as the handshake is done, so HELLO goes out the
    // moment the connection stands, not after the loop has got round to
    // every other connect of a storm. On loopback the handshake is usually
    // complete before connect(2) returns.
    std::error_code ec;
    l.control.open(tcp::v4(), ec);
    if (!ec) l.control.non_blocking(true, ec);
    if (!ec) l.control.set_option(tcp::no_delay(true), ec);
    if (!ec && ::connect(l.control.native_handle(), server_.data(), static_cast<socklen_t>(server_.size())) < 0 &&
        errno != EINPROGRESS) {
      ec = std::error_code(errno, std::system_category());
    }
    if (!ec) ec = PendingError(l.control);  // refused at once, as loopback does
    const auto hello = message::HelloCommand{port.value()}.MarshalCommand();
    if (!ec && ::send(l.control.native_handle(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(hello.size())) {
      // Not connected yet: wait for the handshake, then say HELLO.
      std::tie(ec) = co_await l.control.async_wait(tcp::socket::wait_write, kNoThrow);
      if (!ec) ec = PendingError(l.control);
      if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(l.control, asio::buffer(hello), kNoThrow);
    }
    if (ec) {
      ++f_.connectFailures;
      Note("connect: " + ec.message());
      co_return false;
    }
    ++f_.connected;
    co_return true;
  }

  // The error a non-blocking connect has ended in, if any.
  static std::error_code PendingError(tcp::socket& socket) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    return err == 0 ? std::error_code() : std::error_code(err, std::system_category());
  }

  awaitable<void> ReadReplies(Listener& l) {
    uint8_t buf[1024];
    for (;;) {
      auto [ec, n] = co_await l.control.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) {
        if (!stopping_) {
          ++f_.closedByServer;
          Note("listener " + std::to_string(l.index) + ": connection ended: " + ec.message());
        }
        co_return;
      }
      l.replies.Feed(std::span<const uint8_t>(buf, n));
      const bool more = co_await OnReplies(l);
      if (!more) co_return;
    }
  }

  // Handles every whole reply received so far; false when the listener is
  // done for.
  awaitable<bool> OnReplies(Listener& l) {
    for (;;) {
      auto next = l.replies.Next();
      if (!next.ok()) {
        ++f_.closedByServer;
        Note("listener " + std::to_string(l.index) + ": " + next.error().text);
        co_return false;
      }
      if (!next.value()) co_return true;
      const bool more = co_await OnReply(l, *next.value());
      if (!more) co_return false;
    }
  }

  awaitable<void> Send(Listener& l, const message::Command& c) {
    co_await asio::async_write(l.control, asio::buffer(message::MarshalCommand(c)), kNoThrow);
  }

  // Handles one reply; false when the listener is done for.
  awaitable<bool> OnReply(Listener& l, const message::Reply& r) {
    if (auto* w = std::get_if<message::WelcomeReply>(&r)) {
      if (l.welcomed) co_return true;
      l.welcomed = true;
      if (f_.stations == 0) f_.stations = o_.stations > 0 ? o_.stations : w->StationCount;
      if (f_.stations == 0) {
        Note("the server has no stations");
        co_return false;
      }
      ++f_.welcomed;
      Arrival& group = GroupOf(l);
      ++group.welcomed;
      group.lastWelcomeSeconds = SinceGroupStart(l);
      l.station = l.index % f_.stations;
      const message::Command tune = message::SetStationCommand{static_cast<uint16_t>(l.station)};
      co_await Send(l, tune);
      co_return true;
    }
    if (auto* a = std::get_if<message::AnnounceReply>(&r)) {
      if (l.tuned) {
        // No verifier when the song's file could not be read.
        if (l.verifier) l.verifier->OnAnnounce();
      } else if (a->SongName.empty()) {
        ++l.earlyAnnounces;  // the song ended before our tuning took effect
      } else {
        Tune(l, a->SongName);
      }
      co_return true;
    }
    ++f_.invalidCommands;
    Note("listener " + std::to_string(l.index) +
         ": INVALID_COMMAND: " + std::get<message::InvalidCommandReply>(r).ReplyString);
    co_return false;
  }

  void Tune(Listener& l, const std::string& song) {
    l.tuned = true;
    ++f_.tuned;
    Arrival& group = GroupOf(l);
    ++group.tuned;
    group.lastTuneSeconds = SinceGroupStart(l);
    if (stations_.empty()) stations_.resize(static_cast<size_t>(f_.stations));
    Station& s = stations_[static_cast<size_t>(l.station)];
    if (s.song.empty()) {
      s.song = song;
      s.file = Load(song);
    } else if (s.song != song) {
      Note("station " + std::to_string(l.station) + " announced as both " + s.song + " and " + song);
    }
    if (!s.file) return;  // not verifiable; counts as receiving nothing
    l.verifier = std::make_unique<StreamVerifier>(s.file);
    for (int i = 0; i < l.earlyAnnounces; ++i) l.verifier->OnAnnounce();
    for (auto& [ns, bytes] : l.early) OnDatagram(l, bytes, ns);
    l.early.clear();
  }

  std::shared_ptr<const StationFile> Load(const std::string& song) {
    auto it = files_.find(song);
    if (it != files_.end()) return it->second;
    const std::string path = song.starts_with("/") ? song : serverDir_ + "/" + song;
    auto file = StationFile::Load(path);
    std::shared_ptr<const StationFile> loaded;
    if (file.ok()) {
      loaded = std::make_shared<const StationFile>(std::move(file.value()));
    } else {
      Note("cannot verify station " + song + ": " + file.error().text);
    }
    files_[song] = loaded;
    return loaded;
  }

  // A datagram for `l`: held until its song, and so the file to check it
  // against, is known.
  void OnArrival(Listener& l, std::span<const uint8_t> data, int64_t ns) {
    if (!l.verifier) {
      if (l.early.size() < 256) l.early.emplace_back(ns, std::vector<uint8_t>(data.begin(), data.end()));
      return;
    }
    OnDatagram(l, data, ns);
  }

  bool InWindow(int64_t ns) const { return windowStartNs_ > 0 && ns >= windowStartNs_ && ns <= windowEndNs_; }

  void OnDatagram(Listener& l, std::span<const uint8_t> data, int64_t ns) {
    uint64_t pos = 0;
    const Placement p = l.verifier->OnDatagram(data, &pos);
    if (p == Placement::kForeign || p == Placement::kDuplicate) return;
    if (!l.placed) {
      l.stream = StreamOf(stations_[static_cast<size_t>(l.station)], pos, ns);
      l.base = l.stream->Join(pos, ns) - pos;
      l.placed = true;
    }
    l.stream->Arrive(pos + l.base, ns);
    if (l.lastArrivalNs > 0 && InWindow(ns) && InWindow(l.lastArrivalNs)) {
      interArrivalUs_.push_back(ClampUs(ns - l.lastArrivalNs));
    }
    l.lastArrivalNs = ns;
  }

  // The stream of `s` that a listener whose first datagram, at file offset
  // `offset`, arrived at `ns` has landed on; a new one if it fits none. One
  // server's listeners all fit its stream, however late; servers started
  // seconds apart are told apart.
  StationTally* StreamOf(Station& s, uint64_t offset, int64_t ns) {
    for (auto& stream : s.streams) {
      if (stream->Fits(offset, ns, kStreamToleranceNs)) return stream.get();
    }
    s.streams.push_back(std::make_unique<StationTally>(s.file));
    return s.streams.back().get();
  }

  // Settles the chunks first received before `beforeNs`.
  void TallyChunks(int64_t beforeNs) {
    for (Station& s : stations_) {
      for (auto& stream : s.streams) stream->Settle(beforeNs, windowStartNs_, windowEndNs_, &totals_);
    }
  }

  awaitable<void> Tally() {
    asio::steady_timer t(io_);
    while (!stopping_) {
      t.expires_after(std::chrono::milliseconds(500));
      co_await t.async_wait(kNoThrow);
      TallyChunks(RealtimeNs() - kTallyAgeNs);
    }
  }

  awaitable<void> Progress() {
    asio::steady_timer t(io_);
    while (!stopping_) {
      std::string line = "\rconnected " + std::to_string(f_.connected) + "/" + std::to_string(f_.clients) +
                         ", welcomed " + std::to_string(f_.welcomed) + ", tuned " + std::to_string(f_.tuned) + ", " +
                         std::to_string(static_cast<int>(SinceStart())) + " s elapsed   ";
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0) co_return;
      t.expires_after(std::chrono::seconds(1));
      co_await t.async_wait(kNoThrow);
    }
    if (::write(STDERR_FILENO, "\n", 1) < 0) co_return;
  }

  void Summarise() {
    for (auto& l : listeners_) {
      if (l->verifier) AddListener(*l->verifier, !l->placed, &f_);
    }
    size_t streams = 0;
    for (const Station& s : stations_) streams += s.streams.size();
    Complete(std::move(totals_), streams, std::move(interArrivalUs_), &f_);
  }

  asio::io_context& io_;
  const Options& o_;
  Figures f_;
  tcp::endpoint server_;
  std::string serverDir_;
  std::unique_ptr<DatagramIntake> intake_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_, joinStart_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<Station> stations_;
  std::map<std::string, std::shared_ptr<const StationFile>> files_;
  int64_t windowStartNs_ = 0, windowEndNs_ = 0;
  TallyTotals totals_;
  std::vector<uint32_t> interArrivalUs_;
  bool stopping_ = false;
};

}  // namespace

Figures Run(const Options& options) {
  asio::io_context io(1);
  Engine engine(io, options);
  asio::co_spawn(io, engine.Run(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        engine.figures().notes.push_back(std::string("stopped: ") + ex.what());
      }
    }
    io.stop();
  });
  // The event loop and the datagrams take turns on this one thread. While
  // the loop has nothing ready, the thread waits on the datagrams' own epoll
  // set, for at most a millisecond so that a connection or a timer waits no
  // longer than that.
  while (!io.stopped()) {
    const size_t ran = io.poll();
    if (io.stopped()) break;
    DatagramIntake* intake = engine.intake();
    if (intake != nullptr) {
      intake->Poll(ran > 0 ? 0 : kIdleWaitMs);
    } else if (ran == 0) {
      io.run_one_for(std::chrono::milliseconds(kIdleWaitMs));
    }
  }
  return engine.figures();
}

}  // namespace velmora::loadgen
