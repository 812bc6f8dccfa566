// What a log line costs a task on the event loop now that the writing is
// done by the writer's thread: one task printing line after line (each
// waits for its line: the round trip through the writer thread), many tasks
// printing at once (the writer takes the lines in batches), against the
// plain blocking write it replaces. The output is /dev/null, so the figures
// are the hand-off alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>

#include "pkg/base/unique_fd.h"
#include "pkg/server/line_writer.h"

namespace velmora::server {
namespace {

const std::string kLine = "session id 127.0.0.1:40000: HELLO received; sending WELCOME, expecting SET_STATION\n";

base::UniqueFd DevNull() { return base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }

void BM_WriteNow(benchmark::State& state) {
  base::UniqueFd out = DevNull();
  LineWriter writer(out.get());
  for (auto _ : state) writer.WriteNow(kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNow);

// `state.range(0)` tasks print `kLinesPerTask` lines each, every line
// awaited before the next.
void BM_WriteFromTasks(benchmark::State& state) {
  constexpr int kLinesPerTask = 100;
  const int tasks = static_cast<int>(state.range(0));
  base::UniqueFd out = DevNull();
  LineWriter writer(out.get());
  for (auto _ : state) {
    asio::io_context io(1);
    for (int t = 0; t < tasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kLinesPerTask; ++i) co_await writer.Write(kLine);
          },
          asio::detached);
    }
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * tasks * kLinesPerTask);
}
BENCHMARK(BM_WriteFromTasks)->Arg(1)->Arg(64)->Arg(1024)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace velmora::server
