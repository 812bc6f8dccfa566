// Internals of DataChannel and SongChannel (see data_channel.h): the state
// they share, and the parked operations waiting on it.
//
// Invariants, all on the event loop's thread:
// - At most one receiver waits: the forwarder (NextForwarderEvent) or a
//   plain receiver (DataChannel::Receive). While one waits, no sender does:
//   a sender that finds it waiting hands its value over at once.
// - Senders that found no receiver wait in two FIFO queues, chunks and song
//   names; a forwarder coming back takes from one of them (at random when
//   both hold something), a plain receiver only from the chunks.
// - A chunk taken for a waiting forwarder by TrySend leaves the forwarder
//   waiting: its datagram goes into the station's batch, addressed to the
//   listener, and the batch sees it out (waiting for room if need be). The
//   forwarder is woken with a chunk only when it was busy as the chunk came,
//   and then sends it itself.
#ifndef VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_
#define VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_

#include <netinet/in.h>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/netio/datagram_batch.h"
#include "pkg/server/packet.h"

namespace velmora::server {

// What the forwarder's wait gives: a song name, a packet (the end-of-song
// marker, or a chunk the forwarder must send itself, counted in `tally`),
// or the end.
struct ForwarderEvent {
  enum class Kind { kSong, kPacket, kClosed };
  Kind kind = Kind::kClosed;
  std::string song;
  Packet packet;
  netio::SendTally* tally = nullptr;
};

namespace detail {

// A suspended operation that completes with a T. Complete posts the
// completion to the operation's own executor, which counts it as pending
// work meanwhile.
template <typename T>
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void Complete(T value) = 0;  // at most once
};

template <typename T>
using ParkedPtr = std::unique_ptr<Parked<T>>;

template <typename T, typename Handler>
class ParkedHandler final : public Parked<T> {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void Complete(T value) override {
    auto executor = asio::get_associated_executor(handler_);  // before the handler moves
    asio::post(executor, [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  Handler handler_;
  using WorkExecutor = decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                             asio::execution::outstanding_work.tracked));
  WorkExecutor work_;
};

template <typename T, typename Handler>
ParkedPtr<T> MakeParked(Handler handler) {
  return std::make_unique<ParkedHandler<T, Handler>>(std::move(handler));
}

class InboxState {
 public:
  explicit InboxState(const sockaddr_in& destination) : destination_(destination) {}
  InboxState(const InboxState&) = delete;
  InboxState& operator=(const InboxState&) = delete;

  const sockaddr_in& destination() const { return destination_; }

  bool TrySend(const Packet& packet, netio::DatagramBatch& batch, netio::SendTally* tally);
  void StartSend(Packet packet, netio::SendTally* tally, ParkedPtr<bool> sender);
  void StartSendSong(std::string name, ParkedPtr<bool> sender);
  void StartReceive(ParkedPtr<std::optional<Packet>> receiver);
  void StartNext(ParkedPtr<ForwarderEvent> forwarder);
  void Close();

 private:
  enum class Waiting : uint8_t { kNone, kForwarder, kReceiver };
  struct PacketSender {
    Packet packet;
    netio::SendTally* tally;
    ParkedPtr<bool> done;
  };
  struct SongSender {
    std::string name;
    ParkedPtr<bool> done;
  };

  void WakeForwarder(ForwarderEvent event);
  void WakeReceiver(std::optional<Packet> packet);

  // The fields a fan-out reads come first, in one cache line.
  Waiting waiting_ = Waiting::kNone;
  bool closed_ = false;
  const sockaddr_in destination_;  // the listener's address and UDP port
  ParkedPtr<ForwarderEvent> forwarder_;
  ParkedPtr<std::optional<Packet>> receiver_;
  // Vectors rather than deques: empty ones allocate nothing, and queues
  // here are nearly always empty and never long.
  std::vector<PacketSender> packetSenders_;
  std::vector<SongSender> songSenders_;
};

}  // namespace detail
}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_
