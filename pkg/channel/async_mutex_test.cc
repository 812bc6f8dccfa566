/*
 * Runs many coroutines that hold an AsyncMutex across a suspension, with two threads running one
 * io_context, and checks that holders never overlap and every round completes.
 */
#include "pkg/channel/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace velmora::channel {
namespace {

TEST(AsyncMutexTest, HoldersNeverOverlapEvenAcrossSuspensionsAndThreads) {
  asio::io_context io;
  AsyncMutex mu;
  int inside = 0;  // guarded by mu
  int max_inside = 0;
  long total = 0;
  constexpr int kTasks = 50, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            co_await mu.Lock();
            ++inside;
            max_inside = std::max(max_inside, inside);
            // Suspend while holding the lock, as a socket write would.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++total;
            --inside;
            mu.Unlock();
          }
        },
        asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(max_inside, 1);
  // 50 tasks of 200 rounds give 10000; a task left waiting forever would leave total short.
  EXPECT_EQ(total, long{kTasks} * kRounds);
}

}  // namespace
}  // namespace velmora::channel
