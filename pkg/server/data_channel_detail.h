// Internals of DataChannel and SongChannel (see data_channel.h): the state
// they share, and the parked operations waiting on it.
//
// Invariants, all on the event loop's thread:
// - Values go to one of two receivers: the attached forwarder, or a plain
//   receiver waiting in DataChannel::Receive.
// - An attached forwarder that is idle takes whatever comes at once; while
//   it is busy (a step of its own still under way), senders wait in two
//   FIFO queues, chunks and song names, and it takes from them once idle
//   again (at random when both hold something). A plain receiver takes only
//   from the chunks.
// - A chunk for an idle forwarder never reaches it: HandOff queues its
//   datagram, addressed to the listener, in the station's batch, which sees
//   it out. The forwarder takes a chunk itself only when one waited while
//   it was busy.
// - Once closed and idle, the forwarder is told it has ended, once, and
//   detached.
#ifndef VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_
#define VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/channel/tracked_handler.h"
#include "pkg/netio/datagram_batch.h"
#include "pkg/server/packet.h"

namespace velmora::server {

// The steps of the forwarder attached to a DataChannel. A step that cannot
// finish at once (an ANNOUNCE being written, a datagram waiting for room)
// returns true: the forwarder is busy, every hand-off to it waits, and it
// calls DataChannel::ForwarderIdle once done. Steps run on the event loop,
// inside whatever hand-off brought the value, so they must not wait.
class ForwarderSteps {
 public:
  // The end-of-song marker.
  virtual bool TakeMarker() = 0;
  // The song name of the station just tuned.
  virtual void TakeSong(std::string name) = 0;
  // A chunk that waited while the forwarder was busy, to send itself,
  // counted in `tally` (may be null).
  virtual bool TakeChunk(Packet chunk, netio::SendTally* tally) = 0;
  // The channel is closed and the forwarder idle: it is detached and over.
  virtual void Ended() = 0;

 protected:
  ~ForwarderSteps() = default;
};

namespace detail {

// A suspended operation that completes with a T. Complete posts the
// completion to the operation's own executor, which counts it as pending
// work meanwhile (see TrackedHandler).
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
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}

  void Complete(T value) override { handler_.Post(std::move(value)); }

 private:
  channel::TrackedHandler<Handler> handler_;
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

  bool HandOff(const Packet& packet, netio::DatagramBatch& batch, netio::SendTally* tally);
  void StartSend(Packet packet, netio::SendTally* tally, ParkedPtr<bool> sender);
  void StartSendSong(std::string name, ParkedPtr<bool> sender);
  void StartReceive(ParkedPtr<std::optional<Packet>> receiver);
  void Attach(ForwarderSteps* forwarder);
  void ForwarderIdle();
  void Close();

 private:
  struct PacketSender {
    Packet packet;
    netio::SendTally* tally;
    ParkedPtr<bool> done;
  };
  struct SongSender {
    std::string name;
    ParkedPtr<bool> done;
  };

  bool ForwarderIdleNow() const { return forwarder_ != nullptr && !busy_; }
  // Gives an idle forwarder `packet`, which may make it busy.
  void Deliver(Packet packet, netio::SendTally* tally);
  // Gives an idle forwarder what waited for it, until it is busy again or
  // nothing waits; then, if the channel is closed, ends it.
  void Drain();
  void WakeReceiver(std::optional<Packet> packet);

  // The fields a fan-out reads come first, in one cache line.
  ForwarderSteps* forwarder_ = nullptr;  // attached, until it has ended
  bool busy_ = false;                    // the forwarder's step is under way
  bool closed_ = false;
  bool draining_ = false;                      // Drain is on the stack: steps it runs must not recurse into it
  const sockaddr_in destination_;              // the listener's address and UDP port
  ParkedPtr<std::optional<Packet>> receiver_;  // a plain receiver waiting
  // Vectors rather than deques: empty ones allocate nothing, and queues
  // here are nearly always empty and never long.
  std::vector<PacketSender> packetSenders_;
  std::vector<SongSender> songSenders_;
};

}  // namespace detail
}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_DATA_CHANNEL_DETAIL_H_
