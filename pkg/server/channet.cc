/*
 * Keeps the server's shared registry in four maps, each behind its own mutex: station request
 * channels, listener data channels, station names and each listener's tuned station. SwitchStation
 * and DisconnectStation look up a listener's station and hand requests to station channels. Only
 * afterwards do they update Directory, and they hold no lock across a hand-off. Only PrintInfo
 * holds two locks at once, stnMtx then dirMtx.
 */
#include "pkg/server/channet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/netio/ipv4_text.h"
#include "pkg/netio/socket_address.h"

namespace velmora::server {

namespace {

Request MakeRequest(const char* type, const AddrID& addr) { return Request{type, addr}; }

}  // namespace

sockaddr_in ListenerDestination(const AddrID& addr) {
  sockaddr_in to{};
  const size_t colon = addr.rfind(':');
  if (colon == AddrID::npos) return to;
  std::optional<asio::ip::address_v4> ip = netio::ParseIPv4(std::string_view(addr).substr(0, colon));
  std::optional<uint16_t> port = netio::ParsePortNumber(std::string_view(addr).substr(colon + 1));
  if (!ip || !port) return to;
  return netio::SocketAddress(ip->to_uint(), *port);
}

std::unique_ptr<ChanNet> NewChanNet() { return std::make_unique<ChanNet>(); }

RequestChannel ChanNet::NewStation(StationID id, std::string songName) {
  RequestChannel ch;
  {
    // Requests is filled before Stations, so any station that SwitchStation finds valid already
    // has a request channel.
    base::MutexLock lock(reqMtx);
    Requests.insert_or_assign(id, ch);
  }
  {
    base::MutexLock lock(stnMtx);
    Stations.insert_or_assign(id, Station{id, std::move(songName)});
  }
  return ch;
}

DataChannel ChanNet::NewDataChannel(const AddrID& addr) {
  DataChannel ch(ListenerDestination(addr));
  base::MutexLock lock(chanMtx);
  Channels.insert_or_assign(addr, ch);
  return ch;
}

void ChanNet::KeepDataChannel(const AddrID& addr, const DataChannel& ch) {
  base::MutexLock lock(chanMtx);
  Channels.try_emplace(addr, ch);
}

std::optional<DataChannel> ChanNet::GetPacketChannel(const AddrID& addr) {
  base::MutexLock lock(chanMtx);
  auto it = Channels.find(addr);
  if (it == Channels.end()) return std::nullopt;
  return it->second;
}

void ChanNet::RemoveDataChannel(const AddrID& addr, const DataChannel& ch) {
  base::MutexLock lock(chanMtx);
  auto it = Channels.find(addr);
  // Comparing with ch keeps an ended session from removing a channel that a newer session
  // registered under the same address.
  if (it != Channels.end() && it->second == ch) Channels.erase(it);
}

size_t ChanNet::NumDataChannels() {
  base::MutexLock lock(chanMtx);
  return Channels.size();
}

std::optional<Station> ChanNet::GetCurrentStation(const AddrID& addr) {
  StationID id;
  {
    base::MutexLock lock(dirMtx);
    auto it = Directory.find(addr);
    if (it == Directory.end()) return std::nullopt;
    id = it->second;
  }
  // dirMtx was released above, so this never holds both locks and cannot cross PrintInfo's order.
  base::MutexLock lock(stnMtx);
  auto it = Stations.find(id);
  if (it == Stations.end()) return std::nullopt;
  return it->second;
}

StationID ChanNet::NumStations() {
  base::MutexLock lock(stnMtx);
  // Truncates through uint16_t: 65536 stations give 0, and 32768 give -32768.
  return static_cast<StationID>(static_cast<uint16_t>(Stations.size()));
}

std::optional<RequestChannel> ChanNet::StationRequests(StationID id) {
  base::MutexLock lock(reqMtx);
  auto it = Requests.find(id);
  if (it == Requests.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<base::MaybeError> ChanNet::SwitchStation(AddrID addr, StationID id) {
  {
    base::MutexLock lock(stnMtx);
    if (!Stations.contains(id)) co_return base::Error{"invalid station id"};
  }
  // The old station is unsubscribed even when it is id itself, so retuning to the same station
  // sends UNSUBSCRIBE then SUBSCRIBE.
  if (auto current = GetCurrentStation(addr)) {
    if (auto ch = StationRequests(current->ID)) co_await ch->Send(MakeRequest(kUnsubscribe, addr));
  }
  if (auto ch = StationRequests(id)) co_await ch->Send(MakeRequest(kSubscribe, addr));
  {
    base::MutexLock lock(dirMtx);
    // Recorded only after both hand-offs were taken; until then GetCurrentStation still reports
    // the old station.
    Directory.insert_or_assign(addr, id);
  }
  co_return std::nullopt;
}

asio::awaitable<void> ChanNet::DisconnectStation(AddrID addr) {
  if (auto current = GetCurrentStation(addr)) {
    if (auto ch = StationRequests(current->ID)) co_await ch->Send(MakeRequest(kUnsubscribe, addr));
  }
  base::MutexLock lock(dirMtx);
  Directory.erase(addr);
}

std::string ChanNet::PrintInfo() {
  base::MutexLock stations_lock(stnMtx);
  std::vector<const Station*> sorted;
  sorted.reserve(Stations.size());
  for (const auto& [id, st] : Stations) sorted.push_back(&st);
  // Sorting gives numeric order: IDs -1, 0, 2 and 10 list in that order, whatever the hash order.
  std::sort(sorted.begin(), sorted.end(), [](const Station* a, const Station* b) { return a->ID < b->ID; });

  // Group listeners by station in one pass over Directory.
  std::map<StationID, std::string> listeners;
  {
    base::MutexLock dir_lock(dirMtx);
    // Listeners of one station follow Directory's iteration order, and a station ID absent from
    // Stations is never printed.
    for (const auto& [addr, id] : Directory) listeners[id].append(",").append(addr);
  }
  std::string out;
  for (const Station* st : sorted) {
    if (st != sorted.front()) out += '\n';
    out += std::to_string(st->ID);
    out += ',';
    out += st->SongName;
    if (auto it = listeners.find(st->ID); it != listeners.end()) out += it->second;
  }
  return out;
}

}  // namespace velmora::server
