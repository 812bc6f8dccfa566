// Ticker: the pace of a station's reader. Next() completes at the next tick.
//
// SteadyTicker ticks on a fixed schedule counted from its construction:
// start + period, start + 2 * period, ... . A late caller does not shift the
// schedule. At most one tick is held pending: a caller that comes back after
// several due times have passed gets one tick at once (the others are
// dropped), and its next tick is the next due time of the same schedule,
// which may come sooner than a period after the immediate one.
//
// Thread-safety: a Ticker belongs to one task; Next() must not be called
// again before the previous call has completed.
#ifndef VELMORA_PKG_SERVER_TICKER_H_
#define VELMORA_PKG_SERVER_TICKER_H_

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace velmora::server {

// The pace of every station: one chunk every 62 ms.
inline constexpr std::chrono::milliseconds kTickPeriod{62};

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Ticker() = default;

  // Completes at the next tick with true, or with false once the ticker has
  // stopped for good.
  virtual asio::awaitable<bool> Next() = 0;

  // When the tick Next() last gave was due: a late tick is measured from
  // there. A ticker without a schedule answers with the moment it is asked.
  virtual Clock::time_point LastDue() const { return Clock::now(); }
};

class SteadyTicker : public Ticker {
 public:
  SteadyTicker(const asio::any_io_executor& executor, Clock::duration period);

  asio::awaitable<bool> Next() override;
  Clock::time_point LastDue() const override { return lastDue_; }

 private:
  asio::steady_timer timer_;
  const Clock::time_point start_;
  const Clock::duration period_;
  Clock::time_point due_;      // the next tick's due time not yet given out
  Clock::time_point lastDue_;  // the due time of the tick given last
};

// The first due time start + k * period (k >= 1) strictly after `now`.
std::chrono::steady_clock::time_point NextDueAfter(std::chrono::steady_clock::time_point start,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_TICKER_H_
