#include "pkg/server/forwarder.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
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

// Writes what a TryWrite left of an ANNOUNCE, marshalled before (a song
// name that arrives meanwhile must not change it): the rest, on the
// connection the TryWrite kept `held`, or all of it once the write in
// progress is done.
asio::awaitable<void> FinishAnnounce(ControlConn& conn, std::vector<uint8_t> rest, bool held) {
  if (held) {
    co_await conn.WriteRest(std::move(rest));
  } else {
    co_await conn.Write(std::move(rest));
  }
}

// Sends one chunk through the shared batch, waiting for room if need be.
asio::awaitable<void> SendDatagram(const DataChannel& dataChannel, Packet chunk, netio::SendTally* tally) {
  netio::DatagramBatch& batch = netio::DatagramBatch::ForThisThread();
  if (batch.full()) co_await batch.Flush();
  batch.Add(dataChannel.destination(), chunk.bytes(), tally);
  co_await batch.Flush();
}

thread_local bool failStepsForTesting = false;

asio::awaitable<void> FailedStep() {
  throw std::runtime_error("a step that a test made fail");
  co_return;
}

}  // namespace

void FailForwarderStepsForTesting(bool fail) { failStepsForTesting = fail; }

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

void Forwarder::Start(DataChannel dataChannel, std::weak_ptr<void> owner) {
  dataChannel_ = std::move(dataChannel);
  owner_ = std::move(owner);
  running_ = true;
  dataChannel_.Attach(this);
}

// At a song's end every listener of the station announces at once, so the
// common case (the connection idle, room in its buffer) writes straight
// from the stack: no task, no buffer, nothing left behind in the heap by
// thousands of announcements at the same moment.
bool Forwarder::TakeMarker() {
  message::ReplyBuffer buf;
  std::span<const uint8_t> announce = message::MarshalAnnounce(songName_, buf);
  const std::optional<size_t> sent = failStepsForTesting ? std::nullopt : conn_.TryWrite(announce);
  if (sent == announce.size()) return false;  // done: the forwarder stays idle
  std::vector<uint8_t> rest(announce.begin() + static_cast<ptrdiff_t>(sent.value_or(0)), announce.end());
  RunStep(FinishAnnounce(conn_, std::move(rest), sent.has_value()));
  return true;
}

void Forwarder::TakeSong(std::string name) { songName_ = std::move(name); }

bool Forwarder::TakeChunk(Packet chunk, netio::SendTally* tally) {
  RunStep(SendDatagram(dataChannel_, std::move(chunk), tally));
  return true;
}

void Forwarder::Ended() {
  running_ = false;
  registry_.RemoveDataChannel(addr_, dataChannel_);
}

void Forwarder::RunStep(asio::awaitable<void> step) {
  // Chosen, not assigned over: an awaitable's move assignment drops the
  // frame it held without destroying it.
  asio::awaitable<void> run = failStepsForTesting ? FailedStep() : std::move(step);
  asio::co_spawn(conn_.socket().get_executor(), std::move(run), [this, keep = owner_.lock()](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ReportUnexpected("forwarder " + addr_, x.what());
      } catch (...) {
        ReportUnexpected("forwarder " + addr_, "unknown exception");
      }
      // Over, as if stopped: any later hand-off fails at
      // once instead of waiting for a forwarder that is gone.
      dataChannel_.Close();
    }
    dataChannel_.ForwarderIdle();
  });
}

void handleUDPConnection(Forwarder& forwarder, DataChannel dataChannel, std::weak_ptr<void> owner) {
  forwarder.Start(std::move(dataChannel), std::move(owner));
}

void StopForwarder(const DataChannel& dataChannel, const SongChannel& songChannel) {
  dataChannel.Close();
  songChannel.Close();
}

}  // namespace velmora::server
