/*
 * Tests BlockingPool, which runs each call given to Run on a thread of its own while the awaiting
 * coroutine is suspended, then resumes that coroutine on its io_context. EmptyPipe supplies calls
 * that block in read until the test feeds the pipe, so a test can hold pool threads busy for as
 * long as it likes. SpawnBlockedReads occupies one thread per pipe, and WaitFor polls a condition
 * while the loop keeps running. Each test ends in io.run_for(60s), which returns early once every
 * coroutine has finished; a hang shows up as the timeout instead.
 */
#include "pkg/channel/blocking_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::channel {
namespace {

using namespace std::chrono_literals;

// A pipe with nothing in it: a read of it blocks until Feed.
struct EmptyPipe {
  EmptyPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Both ends go into UniqueFd, so each pipe closes its descriptors when it is destroyed.
    readEnd = base::UniqueFd(fds[0]);
    writeEnd = base::UniqueFd(fds[1]);
  }
  void Feed(const std::string& bytes) {
    EXPECT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads what arrives, blocking until something does.
  std::string Read() {
    char buf[256];
    ssize_t n;
    do {
      // The read is retried on EINTR so that a signal cannot end it early. An end of file (0) or
      // any other error gives an empty string.
      n = ::read(readEnd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  base::UniqueFd readEnd, writeEnd;
};

// Spawns one read of each pipe through `pool`; each counts itself into
// `done` once it returns.
void SpawnBlockedReads(asio::io_context& io, BlockingPool& pool, std::vector<EmptyPipe>& pipes, int& done) {
  for (EmptyPipe& pipe : pipes) {
    // The coroutine captures `pipe` and `done` by reference, so the vector and the counter must
    // outlive io.run_for.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto read = [&] { return pipe.Read(); };
          co_await pool.Run(read);
          ++done;
        },
        asio::detached);
  }
}

// Waits up to `limit` for `done`, letting the loop run meanwhile.
asio::awaitable<bool> WaitFor(asio::io_context& io, const std::function<bool()>& done,
                              std::chrono::milliseconds limit) {
  asio::steady_timer timer(io);
  // `waited` counts 5ms steps, not measured time. A 20000ms limit allows at most 4000 polls, plus
  // a final check after the loop.
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (done()) co_return true;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

TEST(BlockingPoolTest, CallsRunOffTheLoopAndTheirTasksResumeOnIt) {
  constexpr int kCalls = 200;
  BlockingPool pool;
  asio::io_context io;
  // io.run_for runs on this thread, so this is the loop's thread id.
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<long> results(kCalls, -1);
  int ranOnTheLoop = 0, resumedElsewhere = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto call = [&, i] {
            if (std::this_thread::get_id() == loop) ++ranOnTheLoop;
            return static_cast<long>(i) * i;
          };
          results[i] = co_await pool.Run(call);
          if (std::this_thread::get_id() != loop) ++resumedElsewhere;
        },
        asio::detached);
  }
  // io.stopped() is true only if the loop ran out of work before the 60s limit.
  io.run_for(60s);
  EXPECT_TRUE(io.stopped()) << "a call never completed";
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], static_cast<long>(i) * i) << i;
  EXPECT_EQ(ranOnTheLoop, 0);
  EXPECT_EQ(resumedElsewhere, 0);
}

TEST(BlockingPoolTest, ABlockedCallHoldsUpNoOtherAndCompletesWhenItsDataComes) {
  constexpr int kOthers = 20;
  BlockingPool pool;
  asio::io_context io;
  EmptyPipe pipe;
  std::string blocked = "<not done>";
  int others = 0;
  bool othersDoneWhileBlocked = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto read = [&] { return pipe.Read(); };
        // This read occupies one pool thread until the second coroutine feeds the pipe.
        blocked = co_await pool.Run(read);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kOthers; ++i) {
          auto call = [i] { return i; };
          const int got = co_await pool.Run(call);
          if (got == i) ++others;
        }
        // This is checked before the Feed. If the 20 short calls had queued behind the blocked
        // read, they could never finish, because the Feed comes after them.
        othersDoneWhileBlocked = blocked == "<not done>";
        pipe.Feed("data");
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(others, kOthers);
  EXPECT_TRUE(othersDoneWhileBlocked);
  EXPECT_EQ(blocked, "data");
}

TEST(BlockingPoolTest, ThreadsGrowWithTheBlockedCallsAndRetireWhenIdle) {
  constexpr int kBlocked = 4;
  // The 50ms is kept short so that, per the test's name, idle threads can be seen retiring well
  // within WaitFor's limit.
  BlockingPool pool(50ms);
  EXPECT_EQ(pool.Threads(), 0);
  asio::io_context io;
  std::vector<EmptyPipe> pipes(kBlocked);
  int done = 0, threadsWhileBlocked = -1, threadsAfterSequentialCalls = -1;
  bool retired = false;
  SpawnBlockedReads(io, pool, pipes, done);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::function<bool()> allBusy = [&] { return pool.Threads() >= kBlocked; };
        const std::function<bool()> allDone = [&] { return done == kBlocked; };
        const std::function<bool()> noneLeft = [&] { return pool.Threads() == 0; };
        // The result is ignored on purpose: the count is taken regardless and checked against
        // kBlocked once the loop returns.
        co_await WaitFor(io, allBusy, 20000ms);
        threadsWhileBlocked = pool.Threads();
        // Each Feed unblocks one read, freeing its thread.
        for (EmptyPipe& pipe : pipes) pipe.Feed("x");
        co_await WaitFor(io, allDone, 20000ms);
        // One call after another needs no new thread: the ones there are
        // free.
        for (int i = 0; i < 50; ++i) {
          auto call = [] { return 0; };
          co_await pool.Run(call);
        }
        threadsAfterSequentialCalls = pool.Threads();
        retired = co_await WaitFor(io, noneLeft, 20000ms);
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(threadsWhileBlocked, kBlocked);
  EXPECT_EQ(done, kBlocked);
  // Only an upper bound is checked, since threads may already be retiring.
  EXPECT_LE(threadsAfterSequentialCalls, kBlocked);
  EXPECT_TRUE(retired) << pool.Threads() << " threads still alive";
}

// Past the cap, calls wait their turn, in the order they came, for a busy
// thread to come back; the threads never outnumber the cap.
TEST(BlockingPoolTest, CallsBeyondTheCapWaitTheirTurn) {
  constexpr int kCap = 2, kQueued = 5;
  // The 10s argument keeps threads from retiring during the test, and the cap is 2.
  BlockingPool pool(std::chrono::seconds(10), kCap);
  asio::io_context io;
  std::vector<EmptyPipe> pipes(kCap);
  std::mutex orderMu;
  std::vector<int> order;  // the queued calls, as they ran
  int slowDone = 0, queuedDone = 0, queuedWhileFull = -1, mostThreads = 0;
  // The two blocked reads fill both threads up to the cap.
  SpawnBlockedReads(io, pool, pipes, slowDone);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::function<bool()> full = [&] { return pool.Threads() == kCap; };
        co_await WaitFor(io, full, 20000ms);
        for (int i = 0; i < kQueued; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                auto call = [&, i] {
                  std::lock_guard lock(orderMu);
                  order.push_back(i);
                  return 0;
                };
                co_await pool.Run(call);
                ++queuedDone;
              },
              asio::detached);
        }
        // The predicate is always false, so this is a plain 100ms pause. During it, no queued call
        // should run.
        co_await WaitFor(
            io, [] { return false; }, 100ms);
        queuedWhileFull = queuedDone;
        mostThreads = pool.Threads();
        // pipes[1] stays blocked, so a single thread must run all five queued calls in arrival
        // order.
        pipes[0].Feed("x");  // one thread comes back, and runs them all
        const std::function<bool()> ran = [&] { return queuedDone == kQueued; };
        co_await WaitFor(io, ran, 20000ms);
        mostThreads = std::max(mostThreads, pool.Threads());
        // Feeding the last blocked read lets every coroutine finish, so the loop runs out of work.
        pipes[1].Feed("x");
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_EQ(queuedWhileFull, 0) << "a call beyond the cap ran while every thread was busy";
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(mostThreads, kCap);
  EXPECT_EQ(slowDone, kCap);
}

// A call needs little stack: the pool's threads do not take the default
// megabytes each.
TEST(BlockingPoolTest, ThreadsRunOnSmallStacks) {
  BlockingPool pool;
  asio::io_context io;
  size_t stack = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = [] {
          pthread_attr_t attr;
          size_t size = 0;
          // The size stays 0 if the attributes cannot be read, which makes EXPECT_GT fail.
          if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            ::pthread_attr_getstacksize(&attr, &size);
            ::pthread_attr_destroy(&attr);
          }
          return size;
        };
        stack = co_await pool.Run(call);
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_GT(stack, 0u);
  EXPECT_LE(stack, BlockingPool::kStackSize);
}

}  // namespace
}  // namespace velmora::channel
