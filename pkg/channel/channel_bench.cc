// One Channel hand-off between two coroutines on one io_context: a sender
// and a receiver pass `state.range(0)` values per iteration batch. This is
// the per-listener, per-tick cost of a station's fan-out before any socket
// is touched.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "pkg/channel/channel.h"

namespace velmora::channel {
namespace {

void BM_ChannelHandOff(benchmark::State& state) {
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    asio::io_context io(1);
    Channel<int> ch;
    int64_t received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int64_t i = 0; i < batch; ++i) co_await ch.Send(static_cast<int>(i));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int64_t i = 0; i < batch; ++i) {
            auto v = co_await ch.Receive();
            if (v) ++received;
          }
        },
        asio::detached);
    io.run();
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelHandOff)->Arg(10000);

// The forwarder's wait: a Select over a data channel and a song channel,
// the data channel delivering.
void BM_SelectHandOff(benchmark::State& state) {
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    asio::io_context io(1);
    Channel<int> data;
    Channel<int> song;
    int64_t received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int64_t i = 0; i < batch; ++i) co_await data.Send(static_cast<int>(i));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int64_t i = 0; i < batch; ++i) {
            auto r = co_await Select(data, song);
            if (r.index == 0) ++received;
          }
        },
        asio::detached);
    io.run();
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SelectHandOff)->Arg(10000);

}  // namespace
}  // namespace velmora::channel
