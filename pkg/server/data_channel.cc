// The point of taking a chunk on the waiting forwarder's behalf: in the
// steady state a fan-out's hand-off allocates nothing, counts no references,
// takes no lock and schedules nothing; it only queues a datagram. The
// forwarder runs again only when there is something it alone can do.
#include "pkg/server/data_channel.h"

#include <random>

namespace velmora::server::detail {
namespace {

// The pick between a waiting chunk and a waiting song name.
bool RandomBit() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

template <typename Queue>
auto PopFront(Queue& q) {
  auto front = std::move(q.front());
  q.erase(q.begin());
  return front;
}

ForwarderEvent PacketEvent(Packet packet, netio::SendTally* tally) {
  ForwarderEvent e;
  e.kind = ForwarderEvent::Kind::kPacket;
  e.packet = std::move(packet);
  e.tally = tally;
  return e;
}

ForwarderEvent SongEvent(std::string name) {
  ForwarderEvent e;
  e.kind = ForwarderEvent::Kind::kSong;
  e.song = std::move(name);
  return e;
}

}  // namespace

bool InboxState::TrySend(const Packet& packet, netio::DatagramBatch& batch, netio::SendTally* tally) {
  switch (waiting_) {
    case Waiting::kForwarder:
      if (packet.empty()) {
        WakeForwarder(PacketEvent(packet, tally));  // the ANNOUNCE needs the forwarder itself
      } else {
        // The forwarder's datagram step, taken on its behalf: it stays
        // waiting, and the batch sees the datagram out.
        batch.Add(destination_, packet.bytes(), tally);
      }
      return true;
    case Waiting::kReceiver:
      WakeReceiver(packet);
      return true;
    case Waiting::kNone:
      break;
  }
  return closed_;
}

void InboxState::StartSend(Packet packet, netio::SendTally* tally, ParkedPtr<bool> sender) {
  if (waiting_ == Waiting::kForwarder) {
    WakeForwarder(PacketEvent(std::move(packet), tally));
  } else if (waiting_ == Waiting::kReceiver) {
    WakeReceiver(std::move(packet));
  } else if (!closed_) {
    packetSenders_.push_back({std::move(packet), tally, std::move(sender)});
    return;
  }
  sender->Complete(!closed_);
}

void InboxState::StartSendSong(std::string name, ParkedPtr<bool> sender) {
  if (waiting_ == Waiting::kForwarder) {
    WakeForwarder(SongEvent(std::move(name)));
  } else if (!closed_) {
    songSenders_.push_back({std::move(name), std::move(sender)});
    return;
  }
  sender->Complete(!closed_);
}

void InboxState::StartReceive(ParkedPtr<std::optional<Packet>> receiver) {
  if (closed_) return receiver->Complete(std::nullopt);
  if (!packetSenders_.empty()) {
    PacketSender s = PopFront(packetSenders_);
    s.done->Complete(true);
    return receiver->Complete(std::move(s.packet));
  }
  waiting_ = Waiting::kReceiver;
  receiver_ = std::move(receiver);
}

void InboxState::StartNext(ParkedPtr<ForwarderEvent> forwarder) {
  if (closed_) return forwarder->Complete(ForwarderEvent{});
  const bool song = !songSenders_.empty() && (packetSenders_.empty() || RandomBit());
  if (song) {
    SongSender s = PopFront(songSenders_);
    s.done->Complete(true);
    return forwarder->Complete(SongEvent(std::move(s.name)));
  }
  if (!packetSenders_.empty()) {
    PacketSender s = PopFront(packetSenders_);
    s.done->Complete(true);
    return forwarder->Complete(PacketEvent(std::move(s.packet), s.tally));
  }
  waiting_ = Waiting::kForwarder;
  forwarder_ = std::move(forwarder);
}

void InboxState::Close() {
  if (closed_) return;
  closed_ = true;
  if (waiting_ == Waiting::kForwarder) WakeForwarder(ForwarderEvent{});
  if (waiting_ == Waiting::kReceiver) WakeReceiver(std::nullopt);
  for (PacketSender& s : packetSenders_) s.done->Complete(false);
  for (SongSender& s : songSenders_) s.done->Complete(false);
  packetSenders_.clear();
  songSenders_.clear();
}

void InboxState::WakeForwarder(ForwarderEvent event) {
  waiting_ = Waiting::kNone;
  ParkedPtr<ForwarderEvent> forwarder = std::move(forwarder_);
  forwarder->Complete(std::move(event));
}

void InboxState::WakeReceiver(std::optional<Packet> packet) {
  waiting_ = Waiting::kNone;
  ParkedPtr<std::optional<Packet>> receiver = std::move(receiver_);
  receiver->Complete(std::move(packet));
}

}  // namespace velmora::server::detail
