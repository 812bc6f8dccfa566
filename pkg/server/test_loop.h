// Test support for code that runs on an event loop: runs a test body as a
// coroutine, then stops whatever the body started, and checks that every
// task ended. For tests only (it reports through GoogleTest).
//
// Thread-safety: one loop, run on the calling thread.
#ifndef VELMORA_PKG_SERVER_TEST_LOOP_H_
#define VELMORA_PKG_SERVER_TEST_LOOP_H_

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>

namespace velmora::server {

// Runs `body` on `io`; once it has ended, `teardown` stops the tasks it
// started. Fails the test if the body threw or hung, or if a task still ran
// once the loop had nothing more to do (a minute at most).
inline void RunTestBody(asio::io_context& io, const std::function<asio::awaitable<void>()>& body,
                        const std::function<void()>& teardown) {
  bool bodyDone = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    bodyDone = true;
    EXPECT_FALSE(e) << "the test body threw";
    teardown();
  });
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(bodyDone) << "the test body hung";
  EXPECT_TRUE(io.stopped()) << "a task is still running";
}

// Lets the loop run other tasks for `d`.
inline asio::awaitable<void> PauseLoop(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_TEST_LOOP_H_
