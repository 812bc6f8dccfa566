// How a station runs. The reader and the broadcaster are joined by a
// FileChannel, a rendezvous: the reader waits with each chunk until the
// broadcaster takes it, so a fan-out that runs past a tick delays the next
// chunk instead of letting chunks pile up (the ticker drops the ticks
// missed). The file is read
// through a 4096-byte read-ahead, so most ticks cost no read at all, and each
// chunk is copied once into a Packet that every listener shares.
//
// A fan-out hands the chunk to each listener's DataChannel with HandOff,
// which queues the datagram of a waiting forwarder, addressed to its
// listener, in the event loop's DatagramBatch instead of waking it; the
// batch is flushed whenever it is full, before the fan-out suspends for a
// busy forwarder, and once at its end. What became of the station's
// datagrams is counted in its SendTally.
#include "pkg/server/broadcaster.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/netio/datagram_batch.h"
#include "pkg/server/station_source.h"
#include "pkg/server/task_end.h"

namespace velmora::server {
namespace {

constexpr size_t kChunkSize = 1024;
constexpr size_t kReadAheadSize = 4096;
constexpr size_t kPrefetchAhead = 8;

// A file read through a 4096-byte read-ahead, one chunk at a time: the file
// is read in blocks of up to 4096 bytes, each giving chunks of 1024 bytes
// and a shorter last one when the block is short.
class ReadAhead {
 public:
  explicit ReadAhead(StationSource& source) : source_(source) {}

  // The next chunk (valid until the next call); empty at end of file;
  // nullopt when the read fails. A refill waits for as long as the source
  // takes (a FIFO whose writer pauses, a slow network file system), holding
  // up this station alone; it plays on when the data comes.
  asio::awaitable<std::optional<std::span<const uint8_t>>> Take() {
    if (next_ == end_) {
      const ssize_t got = co_await source_.Read(buf_);
      if (got < 0) co_return std::nullopt;
      next_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(kChunkSize, end_ - next_);
    std::span<const uint8_t> chunk(buf_.data() + next_, n);
    next_ += n;
    co_return chunk;
  }

  // Back to the start of the file with nothing read ahead.
  void Rewind() {
    source_.Rewind();
    next_ = end_ = 0;
  }

 private:
  StationSource& source_;
  std::array<uint8_t, kReadAheadSize> buf_;
  size_t next_ = 0;  // first unread byte of buf_
  size_t end_ = 0;   // end of the bytes read into buf_
};

// What the reader hands its broadcaster each tick: the chunk (or the
// end-of-song marker) and when the tick was due, from which the fan-out is
// timed.
struct Tick {
  Packet packet;
  Ticker::Clock::time_point due;
};

// The reader's hand-off to its broadcaster.
using FileChannel = channel::Channel<Tick>;

// The station reader: one chunk, or the end-of-song marker, per tick.
asio::awaitable<void> ReadStation(base::UniqueFd file, FileChannel fileChannel, std::unique_ptr<Ticker> ticker) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  StationSource source(std::move(file), executor);
  ReadAhead readAhead(source);
  for (;;) {
    const bool ticked = co_await ticker->Next();
    if (!ticked) co_return;
    Tick tick{Packet(), ticker->LastDue()};  // the end-of-song marker, unless a chunk comes
    std::optional<std::span<const uint8_t>> chunk = co_await readAhead.Take();
    if (!chunk) co_return;  // not end of file: the station stays silent for good
    if (chunk->empty()) {
      readAhead.Rewind();
    } else {
      tick.packet = Packet::Copy(*chunk);
    }
    const bool taken = co_await fileChannel.Send(std::move(tick));
    if (!taken) co_return;  // the broadcaster has ended
  }
}

// The station's listeners: each address's dataChannel, kept in one dense
// array so that a fan-out walks memory in order, with an index from address
// to position for requests. An AddrID names an IPv4 address and port, so
// the index keys on those as one number rather than on the text: a
// listener then costs the station no string of its own.
class Listeners {
 public:
  void Set(const AddrID& addr, DataChannel ch) {
    const uint64_t key = Key(addr);
    auto [it, added] = index_.try_emplace(key, static_cast<uint32_t>(channels_.size()));
    if (added) {
      channels_.push_back(std::move(ch));
      keys_.push_back(key);
    } else {
      channels_[it->second] = std::move(ch);
    }
  }

  void Erase(const AddrID& addr) {
    auto it = index_.find(Key(addr));
    if (it == index_.end()) return;
    const uint32_t pos = it->second;
    index_.erase(it);
    if (pos + 1 != channels_.size()) {
      // The last one takes the freed place: a fan-out's order is of no
      // account.
      channels_[pos] = std::move(channels_.back());
      keys_[pos] = keys_.back();
      index_[keys_[pos]] = pos;
    }
    channels_.pop_back();
    keys_.pop_back();
  }

  const std::vector<DataChannel>& channels() const { return channels_; }

 private:
  static uint64_t Key(const AddrID& addr) {
    const sockaddr_in to = ListenerDestination(addr);
    return (uint64_t{to.sin_addr.s_addr} << 16) | to.sin_port;
  }

  std::vector<DataChannel> channels_;  // what a fan-out walks
  std::vector<uint64_t> keys_;         // channels_[i] belongs to keys_[i]
  std::unordered_map<uint64_t, uint32_t> index_;
};

void ServeRequest(const Request& request, Listeners& listeners, ChanNet& registry, StationMetrics& metrics) {
  if (request.RequestType == kSubscribe) {
    // Looked up only here: a later change of the registry's channel for this
    // address reaches the station with the next SUBSCRIBE.
    if (auto ch = registry.GetPacketChannel(request.Addr)) {
      listeners.Set(request.Addr, std::move(*ch));
    } else {
      listeners.Erase(request.Addr);
    }
  } else if (request.RequestType == kUnsubscribe) {
    listeners.Erase(request.Addr);
  }
  metrics.SetListeners(listeners.channels().size());
}

// Hands `packet` to every listener in turn, each hand-off waiting until that
// forwarder takes it. Forwarders that wait take it at once, their datagrams
// going to the kernel in batches; the fan-out suspends only for a busy one,
// after sending what it has queued, or while the batch waits for room. A
// closed dataChannel (its forwarder has ended) is skipped.
asio::awaitable<void> FanOut(const Packet& packet, const Listeners& listeners, netio::SendTally& tally) {
  netio::DatagramBatch& batch = netio::DatagramBatch::ForThisThread();
  const std::vector<DataChannel>& channels = listeners.channels();
  for (size_t i = 0; i < channels.size(); ++i) {
    // A few listeners ahead, so that each one's state is in the cache when
    // its turn comes.
    if (i + kPrefetchAhead < channels.size()) channels[i + kPrefetchAhead].Prefetch();
    const DataChannel& dataChannel = channels[i];
    if (batch.full()) co_await batch.Flush();
    if (dataChannel.HandOff(packet, batch, &tally)) continue;
    co_await batch.Flush();
    co_await dataChannel.Send(packet, &tally);
  }
  if (!batch.empty()) co_await batch.Flush();
}

}  // namespace

asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry,
                                         StationMetrics& metrics) {
  auto ticker = std::make_unique<SteadyTicker>(co_await asio::this_coro::executor, kTickPeriod);
  co_await runBroadcastServer(std::move(file), std::move(requestChannel), registry, metrics, std::move(ticker));
}

asio::awaitable<void> runBroadcastServer(base::UniqueFd file, RequestChannel requestChannel, ChanNet& registry,
                                         StationMetrics& metrics, std::unique_ptr<Ticker> ticker) {
  FileChannel fileChannel;
  Listeners listeners;
  netio::SendTally tally;
  asio::co_spawn(co_await asio::this_coro::executor, ReadStation(std::move(file), fileChannel, std::move(ticker)),
                 ReportEnd("station reader"));
  for (;;) {
    // Requests already waiting go before the next chunk: when fan-outs run
    // long, a chunk is always ready too, and a fair choice would leave
    // sessions waiting to tune for many ticks.
    while (std::optional<Request> request = requestChannel.TryReceive()) {
      ServeRequest(*request, listeners, registry, metrics);
    }
    auto got = co_await channel::Select(requestChannel, fileChannel);
    if (got.index == 0) {
      if (!got.first) break;  // closed: the station is being taken down
      ServeRequest(*got.first, listeners, registry, metrics);
    } else if (got.second) {
      const Tick& tick = *got.second;
      if (tick.packet.empty()) {
        metrics.RecordWrap();
        co_await FanOut(tick.packet, listeners, tally);
        continue;
      }
      metrics.RecordChunk();
      const netio::SendTally before = tally;
      co_await FanOut(tick.packet, listeners, tally);
      // A chunk that waited for a busy forwarder is counted when the
      // forwarder has sent it, maybe in a later tick's figures.
      metrics.RecordFanOut(tally.Since(before), tick.due, Ticker::Clock::now());
    }
  }
  fileChannel.Close();
}

}  // namespace velmora::server
