// One Channel hand-off between two coroutines on one io_context: a sender
// and a receiver pass `state.range(0)` values per iteration batch. This is
// the per-listener, per-tick cost of a station's fan-out before any socket
// is touched.
//
// Each benchmark also reports allocs_per_item: heap allocations per value
// handed over, the per-iteration io_context and coroutines included
// (amortised over the batch). Counted by replacing the global operator new.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "pkg/channel/channel.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::channel {
namespace {

// Sets allocs_per_item from the allocations made since `before`.
void ReportAllocations(benchmark::State& state, int64_t before, int64_t batch) {
  const double items = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.counters["allocs_per_item"] = static_cast<double>(allocations.load() - before) / items;
}

void BM_ChannelHandOff(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const int64_t allocations_before = allocations.load();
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
  ReportAllocations(state, allocations_before, batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelHandOff)->Arg(10000);

// The forwarder's wait: a Select over a data channel and a song channel,
// the data channel delivering.
void BM_SelectHandOff(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const int64_t allocations_before = allocations.load();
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
  ReportAllocations(state, allocations_before, batch);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SelectHandOff)->Arg(10000);

}  // namespace
}  // namespace velmora::channel
