// ChanNet: the one shared registry of the running server. It knows which
// stations exist (Stations), how to reach each station's broadcaster
// (Requests), how to reach each listener's forwarder (Channels) and which
// station each listener is tuned to (Directory).
//
// Thread-safety: every operation may be called from any task on any thread.
// Each map has its own lock, held only for a lookup or update of that map and
// never across a hand-off; only PrintInfo holds two, stnMtx then dirMtx, an
// order that dirMtx declares for clang to check.
//
// These names keep the spelling they were given, against the project's usual
// style, because the registry is described and discussed by them; do not
// "fix" them: the types StationID, AddrID, Station (ID, SongName), Request
// (RequestType, Addr) and RequestType; the maps Requests, Channels, Stations
// and Directory with their locks reqMtx, chanMtx, stnMtx and dirMtx; and the
// operations NewChanNet, NewStation, NewDataChannel, GetPacketChannel,
// GetCurrentStation, NumStations, SwitchStation, DisconnectStation and
// PrintInfo.
#ifndef VELMORA_PKG_SERVER_CHANNET_H_
#define VELMORA_PKG_SERVER_CHANNET_H_

#include <netinet/in.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/channel/channel.h"
#include "pkg/server/data_channel.h"
#include "pkg/server/packet.h"

namespace velmora::server {

// Station number, assigned 0, 1, 2, ... in the order of the file list.
using StationID = int16_t;

// One listener: its dotted IPv4 address, a colon and its UDP port.
using AddrID = std::string;

struct Station {
  StationID ID = 0;
  std::string SongName;  // the file path exactly as listed
  bool operator==(const Station&) const = default;
};

// "SUBSCRIBE" or "UNSUBSCRIBE"; anything else is ignored by a station.
using RequestType = std::string;
inline constexpr const char* kSubscribe = "SUBSCRIBE";
inline constexpr const char* kUnsubscribe = "UNSUBSCRIBE";

// Tells one station to add or drop one listener.
struct Request {
  server::RequestType RequestType;
  AddrID Addr;
};

using RequestChannel = channel::Channel<Request>;

class ChanNet {
 public:
  ChanNet() = default;
  ChanNet(const ChanNet&) = delete;
  ChanNet& operator=(const ChanNet&) = delete;

  // Registers station `id` with `songName` and returns its new request
  // channel. An existing entry under the same ID is replaced.
  RequestChannel NewStation(StationID id, std::string songName);

  // Registers a new data channel for `addr`, replacing any earlier one. Its
  // datagrams go to the address and port `addr` names.
  DataChannel NewDataChannel(const AddrID& addr);

  // Registers `ch` for `addr` unless a data channel is registered there
  // already. Two sessions from one address that announce the same UDP port
  // share one AddrID: when the later one ends, it takes the entry with it,
  // and the earlier one, tuning next, must not be left with none.
  void KeepDataChannel(const AddrID& addr, const DataChannel& ch);

  // The data channel registered for `addr`, if any.
  std::optional<DataChannel> GetPacketChannel(const AddrID& addr);

  // Removes `addr`'s data channel, but only if it is still `ch`: a later
  // session with the same address may have replaced it.
  void RemoveDataChannel(const AddrID& addr, const DataChannel& ch);

  // The station `addr` is tuned to, if any.
  std::optional<Station> GetCurrentStation(const AddrID& addr);

  // The number of stations, truncated to 16 bits.
  StationID NumStations();

  // Tunes `addr` to station `id`: the old station (if any) takes an
  // UNSUBSCRIBE, then station `id` a SUBSCRIBE, then Directory records it.
  // Fails with "invalid station id", changing nothing, when there is no such
  // station. Each hand-off waits until that station's broadcaster takes it.
  asio::awaitable<base::MaybeError> SwitchStation(AddrID addr, StationID id);

  // Detaches `addr` from its station (if any) and forgets its tuning. When
  // this returns, no station hands anything more to its data channel.
  asio::awaitable<void> DisconnectStation(AddrID addr);

  // The station listing: one line per station in ID order, "ID,SongName"
  // followed by ",AddrID" for each listener tuned to it, lines joined by "\n".
  std::string PrintInfo();

  // The number of Channels entries; for tests and leak checks.
  size_t NumDataChannels();

 private:
  std::optional<RequestChannel> StationRequests(StationID id);

  std::unordered_map<StationID, RequestChannel> Requests GUARDED_BY(reqMtx);
  base::Mutex reqMtx;
  std::unordered_map<AddrID, DataChannel> Channels GUARDED_BY(chanMtx);
  base::Mutex chanMtx;
  std::unordered_map<StationID, Station> Stations GUARDED_BY(stnMtx);
  base::Mutex stnMtx;
  std::unordered_map<AddrID, StationID> Directory GUARDED_BY(dirMtx);
  base::Mutex dirMtx ACQUIRED_AFTER(stnMtx);  // the listing holds stnMtx, then dirMtx
};

// Where a listener's datagrams go: its AddrID read back as an IPv4 address
// and UDP port. An AddrID that is not one (none is, coming from a session)
// gets no address (all zero), and datagrams to it fail.
sockaddr_in ListenerDestination(const AddrID& addr);

// A registry with four empty maps.
std::unique_ptr<ChanNet> NewChanNet();

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_CHANNET_H_
