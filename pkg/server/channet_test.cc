/*
 * Tests ChanNet against coroutines that receive every request on a station's channel and record it
 * with the station ID. Each test can then compare exactly which SUBSCRIBE and UNSUBSCRIBE
 * hand-offs happened and in what order. Most tests drive one io_context from the test thread
 * through Drain, which runs only ready work, so a hand-off nobody receives leaves SwitchStation
 * visibly suspended. The last test runs the context on three threads while another thread lists
 * stations, checking that retuning and listing together keep each listener listed at most once.
 */
#include "pkg/server/channet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora::server {
namespace {

using asio::awaitable;

// One request as a station took it.
struct Seen {
  StationID station;
  std::string type;
  AddrID addr;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatching Seen as station:type:addr.
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.station << ":" << s.type << ":" << s.addr; }

// A registry whose stations are served by stand-in broadcasters: coroutines
// that take every request on their station's channel and record it, in the
// order the stations took them.
class ChanNetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing the channels ends the stand-ins and any hand-off still waiting,
    // so no coroutine is left holding the channel that holds it.
    for (auto& ch : stations_) ch.Close();
    // The final Drain runs the receivers woken by Close, so each returns before the fixture's
    // members are destroyed.
    Drain();
  }

  // Registers station `id`; `serve` starts its stand-in broadcaster.
  RequestChannel AddStation(StationID id, std::string songName, bool serve = true) {
    RequestChannel ch = net_.NewStation(id, std::move(songName));
    stations_.push_back(ch);
    // With serve false the station has a channel but no receiver, so a Send to it stays suspended;
    // the channel is still kept for TearDown to close.
    if (serve) Serve(id, ch);
    return ch;
  }

  void Serve(StationID id, RequestChannel ch) {
    asio::co_spawn(
        io_,
        [this, id, ch]() -> awaitable<void> {
          for (;;) {
            std::optional<Request> r = co_await ch.Receive();
            if (!r) co_return;  // closed at the end of the test
            // The lock matters in the concurrent test, where receivers run on several io_ threads.
            base::MutexLock lock(seenMtx_);
            seen_.push_back({id, r->RequestType, r->Addr});
          }
        },
        asio::detached);
  }

  // Runs everything that is ready; blocked coroutines stay blocked.
  void Drain() {
    // restart is needed because poll leaves the context stopped once it runs out of work, and a
    // stopped context runs nothing more.
    io_.restart();
    io_.poll();
  }

  // Starts SwitchStation; the result is set once it has returned.
  std::shared_ptr<std::optional<base::MaybeError>> StartSwitch(AddrID addr, StationID id) {
    auto result = std::make_shared<std::optional<base::MaybeError>>();
    // The handler receives the coroutine's MaybeError; result stays empty while SwitchStation is
    // suspended on a hand-off.
    asio::co_spawn(io_, net_.SwitchStation(std::move(addr), id),
                   [result](std::exception_ptr, base::MaybeError e) { *result = std::move(e); });
    Drain();
    return result;
  }

  base::MaybeError Switch(AddrID addr, StationID id) {
    auto result = StartSwitch(std::move(addr), id);
    EXPECT_TRUE(result->has_value()) << "SwitchStation did not return";
    // If the switch has not returned, the expectation above fails and a non-empty error is
    // returned so the caller's comparison fails too.
    return result->value_or(base::Error{"did not return"});
  }

  void Disconnect(AddrID addr) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io_, net_.DisconnectStation(std::move(addr)), [done](std::exception_ptr) { *done = true; });
    Drain();
    EXPECT_TRUE(*done) << "DisconnectStation did not return";
  }

  std::vector<Seen> TakeSeen() {
    base::MutexLock lock(seenMtx_);
    // exchange returns what was recorded and empties seen_, so each check sees only requests since
    // the previous call.
    return std::exchange(seen_, {});
  }

  asio::io_context io_;
  ChanNet net_;
  std::vector<RequestChannel> stations_;
  base::Mutex seenMtx_;
  std::vector<Seen> seen_ GUARDED_BY(seenMtx_);
};

TEST_F(ChanNetTest, SwitchUnsubscribesOldStationBeforeSubscribingNew) {
  AddStation(0, "a.mp3");
  AddStation(1, "b.mp3");
  const AddrID a = "10.0.0.7:5001";
  net_.NewDataChannel(a);

  // A first tuning has no old station, so only a SUBSCRIBE reaches station 0.
  EXPECT_EQ(Switch(a, 0), std::nullopt);
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{0, kSubscribe, a}}));
  EXPECT_EQ(net_.GetCurrentStation(a), (Station{0, "a.mp3"}));

  EXPECT_EQ(Switch(a, 1), std::nullopt);
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{0, kUnsubscribe, a}, {1, kSubscribe, a}}));
  EXPECT_EQ(net_.GetCurrentStation(a), (Station{1, "b.mp3"}));

  // Tuning to the current station unsubscribes and resubscribes there.
  EXPECT_EQ(Switch(a, 1), std::nullopt);
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{1, kUnsubscribe, a}, {1, kSubscribe, a}}));
}

// The hand-off waits for the broadcaster: until station 1 takes its
// SUBSCRIBE, SwitchStation has not returned and Directory is unchanged.
TEST_F(ChanNetTest, SwitchWaitsUntilTheStationTakesTheRequest) {
  AddStation(0, "a.mp3");
  RequestChannel busy = AddStation(1, "b.mp3", /*serve=*/false);
  const AddrID a = "10.0.0.7:5001";
  ASSERT_EQ(Switch(a, 0), std::nullopt);
  TakeSeen();

  auto result = StartSwitch(a, 1);
  // Station 1 has no receiver, so the SUBSCRIBE send is suspended after station 0 took its
  // UNSUBSCRIBE.
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{0, kUnsubscribe, a}}));
  EXPECT_EQ(net_.GetCurrentStation(a), (Station{0, "a.mp3"}));

  // A receiver on station 1 lets the pending send complete; the next Drain resumes SwitchStation
  // through its Directory update.
  Serve(1, busy);
  Drain();
  ASSERT_TRUE(result->has_value()) << "SwitchStation did not return";
  EXPECT_EQ(**result, std::nullopt);
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{1, kSubscribe, a}}));
  EXPECT_EQ(net_.GetCurrentStation(a), (Station{1, "b.mp3"}));
}

TEST_F(ChanNetTest, SwitchToInvalidStationChangesNothing) {
  AddStation(0, "a.mp3");
  AddStation(1, "b.mp3");
  const AddrID tuned = "10.0.0.7:5001", untuned = "10.0.0.8:5001";
  ASSERT_EQ(Switch(tuned, 0), std::nullopt);
  TakeSeen();
  // 2 equals the station count, and negative and extreme IDs are checked too. None is registered,
  // so every call fails before any hand-off, for tuned and untuned addresses alike.
  for (StationID id : {StationID{2} /* == NumStations */, StationID{-1}, StationID{SHRT_MIN}, StationID{SHRT_MAX}}) {
    for (const AddrID& addr : {tuned, untuned}) {
      EXPECT_EQ(Switch(addr, id), (base::Error{"invalid station id"})) << id << " " << addr;
    }
    EXPECT_EQ(TakeSeen(), std::vector<Seen>{}) << id;
    EXPECT_EQ(net_.GetCurrentStation(tuned), (Station{0, "a.mp3"})) << id;
    EXPECT_EQ(net_.GetCurrentStation(untuned), std::nullopt) << id;
  }
}

TEST_F(ChanNetTest, DisconnectUnsubscribesOnlyTunedListeners) {
  AddStation(0, "a.mp3");
  const AddrID tuned = "10.0.0.7:5001", untuned = "10.0.0.8:5001";
  net_.NewDataChannel(tuned);
  net_.NewDataChannel(untuned);
  ASSERT_EQ(Switch(tuned, 0), std::nullopt);
  TakeSeen();

  Disconnect(untuned);
  // An address with no Directory entry has no station to unsubscribe from.
  EXPECT_EQ(TakeSeen(), std::vector<Seen>{});
  EXPECT_EQ(net_.GetCurrentStation(untuned), std::nullopt);
  EXPECT_EQ(net_.GetCurrentStation(tuned), (Station{0, "a.mp3"}));

  Disconnect(tuned);
  EXPECT_EQ(TakeSeen(), (std::vector<Seen>{{0, kUnsubscribe, tuned}}));
  EXPECT_EQ(net_.GetCurrentStation(tuned), std::nullopt);
  // With no listener left, the line for station 0 has no address suffix.
  EXPECT_EQ(net_.PrintInfo(), "0,a.mp3");

  // The data channels stay registered; a second disconnect hands nothing.
  EXPECT_TRUE(net_.GetPacketChannel(tuned).has_value());
  EXPECT_TRUE(net_.GetPacketChannel(untuned).has_value());
  Disconnect(tuned);
  EXPECT_EQ(TakeSeen(), std::vector<Seen>{});
}

TEST_F(ChanNetTest, NewDataChannelReplacesAndRemoveTakesOnlyTheSameChannel) {
  const AddrID a = "10.0.0.7:5001";
  EXPECT_EQ(net_.GetPacketChannel(a), std::nullopt);
  DataChannel first = net_.NewDataChannel(a);
  DataChannel second = net_.NewDataChannel(a);
  EXPECT_FALSE(first == second);
  EXPECT_EQ(net_.GetPacketChannel(a), second);
  EXPECT_EQ(net_.NumDataChannels(), 1u);

  // first no longer matches the entry, so the entry stays.
  net_.RemoveDataChannel(a, first);  // a stale session's channel
  EXPECT_EQ(net_.GetPacketChannel(a), second);
  net_.RemoveDataChannel("10.0.0.9:1", second);  // another address
  EXPECT_EQ(net_.GetPacketChannel(a), second);
  net_.RemoveDataChannel(a, second);
  EXPECT_EQ(net_.GetPacketChannel(a), std::nullopt);
  EXPECT_EQ(net_.NumDataChannels(), 0u);
}

TEST_F(ChanNetTest, NumStationsCountsDistinctIdsIn16Bits) {
  EXPECT_EQ(net_.NumStations(), 0);
  net_.NewStation(0, "a.mp3");
  net_.NewStation(1, "b.mp3");
  net_.NewStation(1, "c.mp3");  // replaces station 1
  EXPECT_EQ(net_.NumStations(), 2);
  EXPECT_EQ(net_.PrintInfo(), "0,a.mp3\n1,c.mp3");

  ChanNet big;
  // i runs from 0 to 65536, and 65536 casts to StationID 0, replacing station 0. That leaves 65536
  // distinct IDs, which NumStations truncates to 0.
  for (int i = 0; i <= 65536; ++i) big.NewStation(static_cast<StationID>(i), "s");
  EXPECT_EQ(big.NumStations(), 0) << "65536 distinct IDs wrap to 0";
}

TEST_F(ChanNetTest, ListingOfNoStationsIsEmpty) { EXPECT_EQ(net_.PrintInfo(), ""); }

TEST_F(ChanNetTest, ListingIsInIdOrderWithListenersOfEachStation) {
  AddStation(10, "z.mp3");
  // IDs are added out of order and include -1, so the listing must sort them numerically.
  AddStation(-1, "neg.mp3");
  AddStation(0, "music/a,b.mp3");  // a comma stays unescaped
  AddStation(2, "music/b.mp3");
  ASSERT_EQ(Switch("10.0.0.7:5001", 0), std::nullopt);
  ASSERT_EQ(Switch("10.0.0.9:6000", 0), std::nullopt);
  ASSERT_EQ(Switch("10.0.0.1:1", 10), std::nullopt);

  const std::string listing = net_.PrintInfo();
  // Two listeners share station 0, and their order follows Directory's hash order, so both orders
  // are accepted.
  const std::string either[] = {
      "-1,neg.mp3\n0,music/a,b.mp3,10.0.0.7:5001,10.0.0.9:6000\n2,music/b.mp3\n10,z.mp3,10.0.0.1:1",
      "-1,neg.mp3\n0,music/a,b.mp3,10.0.0.9:6000,10.0.0.7:5001\n2,music/b.mp3\n10,z.mp3,10.0.0.1:1",
  };
  EXPECT_TRUE(listing == either[0] || listing == either[1]) << listing;

  ASSERT_EQ(Switch("10.0.0.7:5001", 2), std::nullopt);
  // After the move each station has at most one listener, so one exact listing is expected.
  EXPECT_EQ(net_.PrintInfo(),
            "-1,neg.mp3\n0,music/a,b.mp3,10.0.0.9:6000\n2,music/b.mp3,10.0.0.7:5001\n10,z.mp3,10.0.0.1:1");
}

// Sessions retune on several threads while the console lists: every lock is
// taken in order and the listing always shows each listener at most once.
TEST_F(ChanNetTest, ConcurrentSwitchesAndListings) {
  constexpr int kStations = 4, kListeners = 8, kRounds = 50;
  for (int i = 0; i < kStations; ++i) AddStation(static_cast<StationID>(i), std::string("s").append(std::to_string(i)));
  std::atomic<int> finished{0};
  for (int l = 0; l < kListeners; ++l) {
    asio::co_spawn(
        io_,
        [this, l, &finished]() -> awaitable<void> {
          const AddrID addr = "10.0.0." + std::to_string(l) + ":5000";
          net_.NewDataChannel(addr);
          for (int r = 0; r < kRounds; ++r)
            co_await net_.SwitchStation(addr, static_cast<StationID>((l + r) % kStations));
          co_await net_.SwitchStation(addr, 0);
          ++finished;
        },
        asio::detached);
  }
  std::atomic<bool> stop{false};
  std::thread console([&] {
    while (!stop) {
      std::string listing = net_.PrintInfo();
      for (int l = 0; l < kListeners; ++l) {
        // The leading comma anchors the match to the start of a listener entry in a line.
        const std::string addr = std::string(",10.0.0.").append(std::to_string(l)).append(":5000");
        size_t first = listing.find(addr);
        if (first != std::string::npos) {
          ASSERT_EQ(listing.find(addr, first + 1), std::string::npos) << listing;
        }
      }
    }
  });
  // The stand-ins run forever, so run the io_context until every listener
  // has finished its rounds.
  std::vector<std::thread> runners;
  // Three threads run io_, so switches and receivers interleave across threads.
  for (int t = 0; t < 3; ++t) runners.emplace_back([&] { io_.run(); });
  while (finished < kListeners) std::this_thread::yield();
  // stop is needed because the receivers never finish, so run would not return on its own.
  io_.stop();
  for (auto& t : runners) t.join();
  stop = true;
  console.join();
  const std::string listing = net_.PrintInfo();
  const std::string line0 = listing.substr(0, listing.find('\n'));
  // All 8 listeners end on station 0, so its line holds the comma of "0,s0" plus one per listener,
  // 9 in all.
  EXPECT_EQ(std::count(line0.begin(), line0.end(), ','), 1 + kListeners) << line0;
}

}  // namespace
}  // namespace velmora::server
