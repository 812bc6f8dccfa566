// Most chunks never wake the forwarder: while it waits in
// NextForwarderEvent, the station's fan-out sends them on its socket directly
// (see data_channel.h). It runs only for end-of-song markers, song names and
// datagrams that could not go out at once, which it then sends itself.
#include "pkg/server/forwarder.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>
#include <exception>

#include "pkg/base/endpoint.h"
#include "pkg/base/error_text.h"
#include "pkg/message/reply.h"
#include "pkg/server/output.h"

namespace velmora::server {
namespace {

// The client's IPv4 address; a listener on a dual-stack socket reports it
// IPv4-mapped, which an IPv4 socket cannot connect to as it stands.
asio::ip::address Ipv4Of(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

// Hands one datagram to the kernel straight away, which for nearly every
// datagram costs one system call and no trip through the reactor. False only
// when the socket buffer is full; any other failure (say, nobody listens at
// the client's port) drops the datagram, as UDP would anyway.
bool TrySendDatagram(asio::ip::udp::socket& socket, const Packet& packet) {
  std::error_code ec;
  socket.send(asio::buffer(packet.data(), packet.size()), 0, ec);
  return ec != asio::error::would_block;
}

// The slow path of a full socket buffer: waits until there is room and tries
// again, so that a momentary burst never loses a datagram here. Ends early
// only when the socket fails.
asio::awaitable<void> SendWhenWritable(asio::ip::udp::socket& socket, const Packet& packet) {
  auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_write, tuple);
    if (ec || TrySendDatagram(socket, packet)) co_return;
  }
}

}  // namespace

base::Result<asio::ip::udp::socket> OpenForwarderSocket(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& udpAddress, uint16_t udpPort) {
  const asio::ip::udp::endpoint destination(Ipv4Of(udpAddress.address()), udpPort);
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return base::Error{"socket: " + base::ErrorText(ec)};
  socket.connect(destination, ec);
  if (ec) {
    const std::string where = base::FormatEndpoint(destination.address(), destination.port());
    return base::Error{"connect " + where + ": " + base::ErrorText(ec)};
  }
  // The forwarder sends with plain send calls on the io thread; blocking
  // there would stall every other client.
  socket.non_blocking(true, ec);
  if (ec) return base::Error{"socket: " + base::ErrorText(ec)};
  return base::Result<asio::ip::udp::socket>(std::move(socket));
}

asio::awaitable<void> handleUDPConnection(std::shared_ptr<ControlConn> conn, asio::ip::udp::socket socket,
                                          DataChannel dataChannel, SongChannel songChannel, ChanNet& registry,
                                          AddrID addr) {
  std::string songName;
  try {
    for (bool open = true; open;) {
      ForwarderEvent event = co_await dataChannel.NextForwarderEvent(socket.native_handle());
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
          } else if (!TrySendDatagram(socket, event.packet)) {
            co_await SendWhenWritable(socket, event.packet);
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
  // `socket` closes as the frame goes.
}

void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel) {
  dataChannel.Close();
  songChannel.Close();
}

}  // namespace velmora::server
