// The point of taking a chunk on the idle forwarder's behalf: in the steady
// state a fan-out's hand-off allocates nothing, counts no references, takes
// no lock and schedules nothing; it only queues a datagram. The forwarder
// acts only when there is something it alone can do.
#include "pkg/server/data_channel.h"

#include "pkg/channel/random_bit.h"

namespace velmora::server::detail {
namespace {

using channel::RandomBit;  // the pick between a waiting chunk and a waiting song name

template <typename Queue>
auto PopFront(Queue& q) {
  auto front = std::move(q.front());
  q.erase(q.begin());
  return front;
}

}  // namespace

bool InboxState::HandOff(const Packet& packet, netio::DatagramBatch& batch, netio::SendTally* tally) {
  if (closed_) return true;
  if (ForwarderIdleNow()) {
    if (packet.empty()) {
      busy_ = forwarder_->TakeMarker();  // the ANNOUNCE needs the forwarder itself
    } else {
      // The forwarder's datagram step, taken on its behalf.
      batch.Add(destination_, packet.bytes(), tally);
    }
    return true;
  }
  if (receiver_) {
    WakeReceiver(packet);
    return true;
  }
  return false;
}

void InboxState::StartSend(Packet packet, netio::SendTally* tally, ParkedPtr<bool> sender) {
  if (closed_) return sender->Complete(false);
  if (ForwarderIdleNow()) {
    sender->Complete(true);
    return Deliver(std::move(packet), tally);
  }
  if (receiver_) {
    WakeReceiver(std::move(packet));
    return sender->Complete(true);
  }
  packetSenders_.push_back({std::move(packet), tally, std::move(sender)});
}

void InboxState::StartSendSong(std::string name, ParkedPtr<bool> sender) {
  if (closed_) return sender->Complete(false);
  if (ForwarderIdleNow()) {
    sender->Complete(true);
    return forwarder_->TakeSong(std::move(name));
  }
  songSenders_.push_back({std::move(name), std::move(sender)});
}

void InboxState::StartReceive(ParkedPtr<std::optional<Packet>> receiver) {
  if (closed_) return receiver->Complete(std::nullopt);
  if (!packetSenders_.empty()) {
    PacketSender s = PopFront(packetSenders_);
    s.done->Complete(true);
    return receiver->Complete(std::move(s.packet));
  }
  receiver_ = std::move(receiver);
}

void InboxState::Attach(ForwarderSteps* forwarder) {
  forwarder_ = forwarder;
  busy_ = false;
  Drain();
}

void InboxState::ForwarderIdle() {
  busy_ = false;
  Drain();
}

void InboxState::Close() {
  if (closed_) return;
  closed_ = true;
  if (receiver_) WakeReceiver(std::nullopt);
  for (PacketSender& s : packetSenders_) s.done->Complete(false);
  for (SongSender& s : songSenders_) s.done->Complete(false);
  packetSenders_.clear();
  songSenders_.clear();
  Drain();
}

void InboxState::Deliver(Packet packet, netio::SendTally* tally) {
  busy_ = packet.empty() ? forwarder_->TakeMarker() : forwarder_->TakeChunk(std::move(packet), tally);
}

void InboxState::Drain() {
  if (draining_) return;
  draining_ = true;
  while (ForwarderIdleNow()) {
    const bool song = !songSenders_.empty() && (packetSenders_.empty() || RandomBit());
    if (song) {
      SongSender s = PopFront(songSenders_);
      s.done->Complete(true);
      forwarder_->TakeSong(std::move(s.name));
    } else if (!packetSenders_.empty()) {
      PacketSender s = PopFront(packetSenders_);
      s.done->Complete(true);
      Deliver(std::move(s.packet), s.tally);
    } else {
      if (closed_) {
        // Last: ending may release the forwarder, and with it this state.
        draining_ = false;
        std::exchange(forwarder_, nullptr)->Ended();
        return;
      }
      break;
    }
  }
  draining_ = false;
}

void InboxState::WakeReceiver(std::optional<Packet> packet) {
  ParkedPtr<std::optional<Packet>> receiver = std::move(receiver_);
  receiver->Complete(std::move(packet));
}

}  // namespace velmora::server::detail
