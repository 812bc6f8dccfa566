// DataChannel and SongChannel: the two ways into one listener's forwarder.
// A station hands the forwarder every chunk over its DataChannel; the
// session hands it the song name of the station just tuned over its
// SongChannel. Both are rendezvous of capacity zero: a hand-off completes
// once the forwarder has taken the value, so a busy forwarder holds up
// whoever hands it something. Chunks reach it in the order they were handed
// over, and so do song names; between a waiting chunk and a waiting song
// name the order is not defined.
//
// The forwarder is a small state object attached to the channel
// (ForwarderSteps), not a task waiting on it: an idle forwarder takes
// whatever comes at once, and a chunk does not even reach it: HandOff
// queues its datagram, addressed to the listener, in the station's
// DatagramBatch, which sees it out. The end-of-song marker and a song name
// go to the forwarder itself, and so does a chunk handed over while it was
// busy, to send itself. A channel without a forwarder can be read with
// Receive instead.
//
// Each channel knows its listener's destination: the AddrID it was made
// for, as an IPv4 address and UDP port.
//
// Close() ends the hand-offs: waiting senders complete with false, a
// waiting Receive with nothing, the forwarder ends once idle, and every
// later hand-off completes at once (HandOff says the hand-off is over; Send
// completes with false).
//
// Handles are cheap to copy; copies denote one channel. Asynchronous
// operations take an Asio completion token (use_awaitable by default) and
// complete through the token's executor, never inline.
//
// Thread-safety: none. Every operation on a channel must run on the one
// thread of the event loop that owns it.
#ifndef VELMORA_PKG_SERVER_DATA_CHANNEL_H_
#define VELMORA_PKG_SERVER_DATA_CHANNEL_H_

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/netio/datagram_batch.h"
#include "pkg/server/data_channel_detail.h"
#include "pkg/server/packet.h"

namespace velmora::server {

class DataChannel {
 public:
  // A channel whose datagrams go to `destination`.
  explicit DataChannel(const sockaddr_in& destination) : state_(std::make_shared<detail::InboxState>(destination)) {}
  // A channel with no destination, for receivers other than a forwarder.
  DataChannel() : DataChannel(sockaddr_in{}) {}

  const sockaddr_in& destination() const { return state_->destination(); }

  // Starts loading what HandOff reads into the cache: a fan-out walks
  // thousands of channels, each in memory of its own.
  void Prefetch() const { __builtin_prefetch(state_.get()); }

  // Hands `packet` over at once if the forwarder is idle (or a Receive
  // waits): true when the hand-off is over, taken or not needed because the
  // channel is closed (unlike Channel::TrySend, which says false then);
  // false when the receiver is busy and Send must wait for it. A chunk for
  // an idle forwarder is queued in `batch`, counted in `tally`; `packet` and
  // `tally` must stay valid until the batch has been flushed.
  bool HandOff(const Packet& packet, netio::DatagramBatch& batch, netio::SendTally* tally) const {
    return state_->HandOff(packet, batch, tally);
  }

  // Hands `packet` over, waiting until it is taken: true, or false once the
  // channel is closed. A forwarder sends a chunk it takes this way itself,
  // counting it in `tally` (which may be null), so the tally must outlive
  // the forwarder's send.
  template <typename Token = asio::use_awaitable_t<>>
  auto Send(Packet packet, netio::SendTally* tally = nullptr, Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::InboxState> state, Packet p, netio::SendTally* t) {
          state->StartSend(std::move(p), t, detail::MakeParked<bool>(std::move(handler)));
        },
        token, state_, std::move(packet), tally);
  }

  // Takes the next packet as a plain receiver (no datagram step): for
  // consumers other than a forwarder. nullopt once closed.
  template <typename Token = asio::use_awaitable_t<>>
  auto Receive(Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(std::optional<Packet>)>(
        [](auto handler, std::shared_ptr<detail::InboxState> state) {
          state->StartReceive(detail::MakeParked<std::optional<Packet>>(std::move(handler)));
        },
        token, state_);
  }

  // Attaches the listener's forwarder, which takes everything from now on
  // until it has ended. `forwarder` must stay valid until its Ended().
  void Attach(ForwarderSteps* forwarder) const { state_->Attach(forwarder); }

  // The forwarder's busy step is done.
  void ForwarderIdle() const {
    auto keep = state_;  // the forwarder may end, and release the last handle
    keep->ForwarderIdle();
  }

  void Close() const {
    auto keep = state_;
    keep->Close();
  }

  bool operator==(const DataChannel& o) const { return state_ == o.state_; }

 private:
  friend class SongChannel;

  std::shared_ptr<detail::InboxState> state_;
};

class SongChannel {
 public:
  // A song channel into the same forwarder as `dataChannel`.
  explicit SongChannel(const DataChannel& dataChannel) : state_(dataChannel.state_) {}

  // Hands `songName` to the forwarder, waiting until it is taken: true, or
  // false once the channel is closed.
  template <typename Token = asio::use_awaitable_t<>>
  auto Send(std::string songName, Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::InboxState> state, std::string name) {
          state->StartSendSong(std::move(name), detail::MakeParked<bool>(std::move(handler)));
        },
        token, state_, std::move(songName));
  }

  void Close() const {
    auto keep = state_;
    keep->Close();
  }

 private:
  std::shared_ptr<detail::InboxState> state_;
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_DATA_CHANNEL_H_
