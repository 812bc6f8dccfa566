#include "pkg/server/ticker.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::server {

SteadyTicker::SteadyTicker(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), start_(Clock::now()), period_(period), due_(start_ + period) {}

asio::awaitable<bool> SteadyTicker::Next() {
  // A due time already passed is the one pending tick: the wait completes at
  // once. Every due time passed meanwhile is dropped by moving on to the
  // first one still ahead.
  timer_.expires_at(due_);
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  lastDue_ = due_;
  due_ = NextDueAfter(start_, period_, Clock::now());
  co_return true;
}

std::chrono::steady_clock::time_point NextDueAfter(std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now) {
  if (now < start) return start + period;
  return start + ((now - start) / period + 1) * period;
}

}  // namespace velmora::server
