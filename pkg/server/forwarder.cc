// Most chunks never wake the forwarder: while it waits in
// NextForwarderEvent, the station's fan-out queues their datagrams in the
// shared batch directly (see data_channel.h). It runs only for end-of-song
// markers, song names and chunks handed over while it was busy, which it
// then sends itself.
#include "pkg/server/forwarder.h"

#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/endpoint.h"
#include "pkg/base/error_text.h"
#include "pkg/message/reply.h"
#include "pkg/netio/datagram_batch.h"
#include "pkg/server/output.h"

namespace velmora::server {
namespace {

// Sends one chunk through the shared batch, waiting for room if need be.
asio::awaitable<void> SendDatagram(const DataChannel& dataChannel, const Packet& packet, netio::SendTally* tally) {
  netio::DatagramBatch& batch = netio::DatagramBatch::ForThisThread();
  if (batch.full()) co_await batch.Flush();
  batch.Add(dataChannel.destination(), packet.bytes(), tally);
  co_await batch.Flush();
}

}  // namespace

base::Result<asio::ip::address_v4> StreamAddress(const asio::ip::address& ip, uint16_t udpPort) {
  auto refused = [&](int error) {
    return base::Error{"sendto " + base::FormatEndpoint(ip, udpPort) + ": " + base::ErrorText(error)};
  };
  asio::ip::address_v4 v4;
  if (ip.is_v4()) {
    v4 = ip.to_v4();
  } else if (ip.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  } else {
    return refused(EAFNOSUPPORT);
  }
  if (v4 == asio::ip::address_v4::broadcast()) return refused(EACCES);
  return v4;
}

asio::awaitable<void> handleUDPConnection(std::shared_ptr<ControlConn> conn, DataChannel dataChannel,
                                          SongChannel songChannel, ChanNet& registry, AddrID addr) {
  std::string songName;
  try {
    for (bool open = true; open;) {
      ForwarderEvent event = co_await dataChannel.NextForwarderEvent();
      switch (event.kind) {
        case ForwarderEvent::Kind::kClosed:
          open = false;
          break;
        case ForwarderEvent::Kind::kSong:
          songName = std::move(event.song);
          break;
        case ForwarderEvent::Kind::kPacket:
          if (event.packet.empty()) {
            std::vector<uint8_t> announce = message::AnnounceReply{songName}.MarshalReply();
            co_await conn->Write(std::move(announce));
          } else {
            co_await SendDatagram(dataChannel, event.packet, event.tally);
          }
          break;
      }
    }
  } catch (const std::exception& e) {
    ReportUnexpected("forwarder " + addr, e.what());
  } catch (...) {
    ReportUnexpected("forwarder " + addr, "unknown exception");
  }
  // However it got here: closing both makes any later hand-off to this
  // forwarder fail at once instead of waiting for a receiver that is gone.
  StopForwarder(dataChannel, songChannel);
  registry.RemoveDataChannel(addr, dataChannel);
}

void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel) {
  dataChannel.Close();
  songChannel.Close();
}

}  // namespace velmora::server
