// MarshalReply for the replies the server sends most: the end-of-song
// ANNOUNCE every listener gets at each wrap, and WELCOME.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/message/reply.h"

namespace velmora::message {
namespace {

void BM_MarshalAnnounce(benchmark::State& state) {
  const AnnounceReply reply{std::string(static_cast<size_t>(state.range(0)), 's')};
  for (auto _ : state) {
    auto bytes = reply.MarshalReply();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_MarshalAnnounce)->Arg(16)->Arg(255)->Arg(1000);

void BM_MarshalWelcome(benchmark::State& state) {
  const WelcomeReply reply{4};
  for (auto _ : state) {
    auto bytes = reply.MarshalReply();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_MarshalWelcome);

}  // namespace
}  // namespace velmora::message
