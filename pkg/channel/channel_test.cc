#include "pkg/channel/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmora::channel {
namespace {

using asio::awaitable;

// Runs handlers until nothing more is ready (blocked coroutines stay blocked).
void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(ChannelTest, SendCompletesOnlyOnceTaken) {
  asio::io_context io;
  Channel<std::string> ch;
  bool sent = false;
  std::optional<std::string> got;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent = co_await ch.Send("hi"); }, asio::detached);
  Drain(io);
  EXPECT_FALSE(sent) << "a send must wait for its receiver";

  asio::co_spawn(
      io, [&]() -> awaitable<void> { got = co_await ch.Receive(); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, "hi");
}

TEST(ChannelTest, ReceiveWaitsForSender) {
  asio::io_context io;
  Channel<int> ch;
  std::optional<int> got;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { got = co_await ch.Receive(); }, asio::detached);
  Drain(io);
  EXPECT_FALSE(got.has_value());
  bool sent = false;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent = co_await ch.Send(7); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 7);
}

TEST(ChannelTest, SendersAreServedInOrder) {
  asio::io_context io;
  Channel<int> ch;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io, [&, i]() -> awaitable<void> { co_await ch.Send(i); }, asio::detached);
    Drain(io);
  }
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 5; ++i) got.push_back(*co_await ch.Receive());
      },
      asio::detached);
  Drain(io);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChannelTest, SelectTakesWhicheverOffersFirst) {
  asio::io_context io;
  Channel<int> a;
  Channel<std::string> b;
  SelectResult<int, std::string> r;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { r = co_await Select(a, b); }, asio::detached);
  Drain(io);
  EXPECT_EQ(r.index, -1);
  bool sent = false;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent = co_await b.Send("x"); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.second, "x");
  EXPECT_FALSE(r.first.has_value());

  // The select left nothing behind on the channel that did not deliver: a
  // later send on it waits for a new receiver.
  bool sent_a = false;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent_a = co_await a.Send(1); }, asio::detached);
  Drain(io);
  EXPECT_FALSE(sent_a);
  std::optional<int> got;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { got = co_await a.Receive(); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(sent_a);
  EXPECT_EQ(got, 1);
}

// A waiting select completed through either channel, by each way a channel
// can complete it, leaves nothing queued on the other: an entry left there
// would keep the select's handler, and so the io_context's work, alive.
TEST(ChannelTest, WaitingSelectLeavesNoEntryOnTheChannelThatDidNotDeliver) {
  enum class How { kSend, kTrySend, kClose };
  struct Case {
    const char* name;
    int channel;  // the one that delivers
    How how;
  };
  const Case cases[] = {
      {"send on first", 0, How::kSend},       {"send on second", 1, How::kSend},
      {"TrySend on first", 0, How::kTrySend}, {"TrySend on second", 1, How::kTrySend},
      {"close first", 0, How::kClose},        {"close second", 1, How::kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Channel<int> a;
    Channel<int> b;
    SelectResult<int, int> r;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { r = co_await Select(a, b); }, asio::detached);
    Drain(io);
    ASSERT_EQ(r.index, -1);
    ASSERT_FALSE(io.stopped()) << "the waiting select counts as work";

    const Channel<int>& ch = c.channel == 0 ? a : b;
    switch (c.how) {
      case How::kSend:
        asio::co_spawn(
            io, [&]() -> awaitable<void> { co_await ch.Send(10 + c.channel); }, asio::detached);
        break;
      case How::kTrySend:
        EXPECT_TRUE(ch.TrySend(10 + c.channel));
        break;
      case How::kClose:
        ch.Close();
        break;
    }
    Drain(io);
    EXPECT_EQ(r.index, c.channel);
    const std::optional<int> want = c.how == How::kClose ? std::nullopt : std::optional<int>(10 + c.channel);
    EXPECT_EQ(c.channel == 0 ? r.first : r.second, want);
    EXPECT_FALSE((c.channel == 0 ? r.second : r.first).has_value());
    EXPECT_TRUE(io.stopped()) << "an entry of the select is still queued";
  }
}

// Both cases on one channel: the select takes one value, and neither of its
// two entries stays behind.
TEST(ChannelTest, SelectOnOneChannelTwiceTakesOneValue) {
  asio::io_context io;
  Channel<int> ch;
  SelectResult<int, int> r;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { r = co_await Select(ch, ch); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2)) << "the select already took a value";
  Drain(io);
  ASSERT_TRUE(r.index == 0 || r.index == 1);
  EXPECT_EQ(r.index == 0 ? r.first : r.second, 1);
  EXPECT_TRUE(io.stopped()) << "an entry of the select is still queued";
}

TEST(ChannelTest, SelectChoosesFairlyWhenBothAreReady) {
  asio::io_context io;
  Channel<int> a;
  Channel<int> b;
  const int kTrials = 4000;
  int firsts = 0;
  for (int t = 0; t < kTrials; ++t) {
    asio::co_spawn(
        io, [&]() -> awaitable<void> { co_await a.Send(1); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> awaitable<void> { co_await b.Send(2); }, asio::detached);
    Drain(io);
    SelectResult<int, int> r;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          r = co_await Select(a, b);
          // Take the other value too, so that the next trial starts clean.
          if (r.index == 0) {
            EXPECT_EQ(co_await b.Receive(), 2);
          } else {
            EXPECT_EQ(co_await a.Receive(), 1);
          }
        },
        asio::detached);
    Drain(io);
    ASSERT_TRUE(r.index == 0 || r.index == 1);
    if (r.index == 0) {
      ++firsts;
      EXPECT_EQ(r.first, 1);
    } else {
      EXPECT_EQ(r.second, 2);
    }
  }
  // Binomial(4000, 0.5) has a standard deviation of about 32: ±400 is far out.
  EXPECT_GT(firsts, kTrials / 2 - 400);
  EXPECT_LT(firsts, kTrials / 2 + 400);
}

TEST(ChannelTest, CloseWakesEveryoneAndLaterOperationsCompleteAtOnce) {
  asio::io_context io;
  Channel<int> ch;
  Channel<int> other;
  std::optional<bool> sent;
  std::optional<std::optional<int>> got;
  SelectResult<int, int> selected;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent = co_await ch.Send(1); }, asio::detached);
  Drain(io);
  ch.Close();
  Drain(io);
  EXPECT_EQ(sent, false);

  Channel<int> ch2;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { got = co_await ch2.Receive(); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> awaitable<void> { selected = co_await Select(other, ch2); }, asio::detached);
  Drain(io);
  EXPECT_FALSE(got.has_value());
  ch2.Close();
  ch2.Close();  // idempotent
  Drain(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(selected.index, 1);
  EXPECT_FALSE(selected.second.has_value());

  bool late_sent = true;
  std::optional<int> late_got = 5;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { late_sent = co_await ch.Send(3); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> awaitable<void> { late_got = co_await ch.Receive(); }, asio::detached);
  Drain(io);
  EXPECT_FALSE(late_sent);
  EXPECT_FALSE(late_got.has_value());
}

TEST(ChannelTest, TryOperationsHandOverOnlyToAWaitingCounterpart) {
  asio::io_context io;
  Channel<int> a;
  Channel<int> b;
  EXPECT_FALSE(a.TrySend(1)) << "nobody waits";
  EXPECT_EQ(a.TryReceive(), std::nullopt) << "nobody waits";

  // A waiting select takes a TrySend on either of its channels, exactly once.
  SelectResult<int, int> r;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { r = co_await Select(a, b); }, asio::detached);
  Drain(io);
  EXPECT_TRUE(b.TrySend(2));
  EXPECT_FALSE(a.TrySend(3)) << "the select's entry on the other channel is stale";
  Drain(io);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.second, 2);

  // TryReceive takes a waiting sender's value and completes its send.
  bool sent = false;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { sent = co_await a.Send(4); }, asio::detached);
  Drain(io);
  EXPECT_EQ(a.TryReceive(), 4);
  Drain(io);
  EXPECT_TRUE(sent);

  a.Close();
  EXPECT_FALSE(a.TrySend(5));
  EXPECT_EQ(a.TryReceive(), std::nullopt);
}

// Many senders on two threads, into receivers that select between two
// channels: every value arrives exactly once.
TEST(ChannelTest, ConcurrentSendersIntoSelectingReceiversLoseAndDuplicateNothing) {
  asio::io_context io;
  Channel<int> a;
  Channel<int> b;
  constexpr int kSendersPerChannel = 40;
  constexpr int kValuesPerSender = 250;
  constexpr int kTotal = 2 * kSendersPerChannel * kValuesPerSender;
  constexpr int kReceivers = 7;
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0};
  std::atomic<int> via_a{0}, via_b{0};

  for (int s = 0; s < kSendersPerChannel; ++s) {
    for (int which = 0; which < 2; ++which) {
      asio::co_spawn(
          io,
          [&, s, which]() -> awaitable<void> {
            const Channel<int>& ch = which == 0 ? a : b;
            for (int i = 0; i < kValuesPerSender; ++i) {
              int v = (which * kSendersPerChannel + s) * kValuesPerSender + i;
              EXPECT_TRUE(co_await ch.Send(v));
            }
          },
          asio::detached);
    }
  }
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (;;) {
            auto sel = co_await Select(a, b);
            if (!sel.first && !sel.second) co_return;  // closed: all done
            int v = sel.index == 0 ? *sel.first : *sel.second;
            (sel.index == 0 ? via_a : via_b)++;
            seen[v]++;
            if (++received == kTotal) {
              a.Close();
              b.Close();
            }
          }
        },
        asio::detached);
  }
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  t1.join();
  t2.join();
  EXPECT_EQ(received.load(), kTotal);
  EXPECT_EQ(via_a.load(), kTotal / 2);
  EXPECT_EQ(via_b.load(), kTotal / 2);
  for (int v = 0; v < kTotal; ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// Selects on two threads whose waiter is claimed through one channel and
// finished before it was queued on the other must leave no entry behind: a
// stale entry would keep its operation, and so the loop, alive for good.
// Nothing is ever sent on `quiet`, so nothing would ever clear one there.
TEST(ChannelTest, SelectsOnTwoThreadsLeaveNoStaleEntries) {
  asio::io_context io;
  Channel<int> busy;
  Channel<int> quiet;
  constexpr int kSenders = 2;
  constexpr int kPerSender = 100000;
  constexpr int kReceivers = 4;
  std::atomic<int> received{0};
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) co_await busy.Send(i);
        },
        asio::detached);
  }
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < kSenders * kPerSender / kReceivers; ++i) {
            co_await Select(busy, quiet);
            ++received;
          }
        },
        asio::detached);
  }
  // Every operation completes, so the loop runs out of work by itself.
  std::thread t1([&] { io.run_for(std::chrono::seconds(30)); });
  std::thread t2([&] { io.run_for(std::chrono::seconds(30)); });
  t1.join();
  t2.join();
  EXPECT_EQ(received.load(), kSenders * kPerSender);
  EXPECT_TRUE(io.stopped()) << "an operation stayed queued after completing";
}

}  // namespace
}  // namespace velmora::channel
