#include "pkg/server/ticker.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace velmora::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextDueAfterTest, IsTheFirstScheduledTickStillAhead) {
  const Clock::time_point start = Clock::time_point{} + 1000ms;
  const struct {
    Clock::duration now;  // after start
    Clock::duration due;  // after start
  } cases[] = {
      {-5ms, 62ms},  // before the start
      {0ms, 62ms},   {61ms, 62ms},
      {62ms, 124ms},                                // a tick due right now is the one being taken
      {63ms, 124ms}, {10 * 62ms + 5ms, 11 * 62ms},  // many missed: the schedule holds, none piles up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextDueAfter(start, 62ms, start + c.now) - start, c.due)
        << "now = start + " << std::chrono::duration_cast<std::chrono::milliseconds>(c.now).count() << " ms";
  }
}

// A reader held up past several due times gets one tick at once, then the
// next tick of the original schedule (sooner than a period later), not a
// burst of the missed ones. A longer period than the stations' keeps the
// margins wide on a loaded machine.
TEST(SteadyTickerTest, HeldUpCallerGetsOneImmediateTickThenFallsBackOntoTheSchedule) {
  constexpr auto kPeriod = 200ms;
  asio::io_context io;
  std::vector<Clock::time_point> at;    // before construction, after each tick
  std::vector<Clock::time_point> dues;  // LastDue() after each tick
  Clock::time_point heldUntil;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        at.push_back(Clock::now());
        SteadyTicker ticker(co_await asio::this_coro::executor, kPeriod);
        co_await ticker.Next();
        at.push_back(Clock::now());
        dues.push_back(ticker.LastDue());
        // Misses two due times and wakes shortly before the next one.
        std::this_thread::sleep_for(2 * kPeriod + 3 * kPeriod / 4);
        heldUntil = Clock::now();
        co_await ticker.Next();
        at.push_back(Clock::now());
        dues.push_back(ticker.LastDue());
        co_await ticker.Next();
        at.push_back(Clock::now());
        dues.push_back(ticker.LastDue());
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  ASSERT_EQ(at.size(), 4u);
  ASSERT_EQ(dues.size(), 3u);
  const Clock::time_point start = at[0];
  EXPECT_GE(at[1], start + kPeriod) << "a tick came early";
  EXPECT_LT(at[2] - heldUntil, 90ms) << "the pending tick should come at once";
  const Clock::time_point due = NextDueAfter(start, kPeriod, at[2]);
  EXPECT_GE(at[3], due) << "a missed tick was delivered late instead of dropped";
  EXPECT_LT(at[3], due + 90ms) << "the schedule shifted";

  // Each tick knows when it was due; the pending one, the first it missed.
  EXPECT_GT(dues[0], start);
  EXPECT_LE(dues[0], at[1]);
  EXPECT_GT(dues[1], at[1]);
  EXPECT_LT(dues[1], heldUntil - kPeriod) << "the pending tick is the oldest one missed";
  EXPECT_GT(dues[2], heldUntil);
  EXPECT_LE(dues[2], at[3]);
}

}  // namespace
}  // namespace velmora::server
