#include "pkg/server/server.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include "pkg/base/error_text.h"
#include "pkg/base/unique_fd.h"
#include "pkg/netio/datagram_batch.h"
#include "pkg/server/broadcaster.h"
#include "pkg/server/channet.h"
#include "pkg/server/console.h"
#include "pkg/server/listener.h"
#include "pkg/server/metrics.h"
#include "pkg/server/output.h"
#include "pkg/server/pattern.h"
#include "pkg/server/task_end.h"

namespace velmora::server {
namespace {

// Everything the server's tasks share.
//
// Once the tasks run, the Runtime is never destroyed: the process ends with
// _exit while it is still alive. Tearing it down would be unsound and slow.
// The console thread sits in a blocking read(2) of standard input that
// nothing can interrupt, holding references to the registry, errorChannel
// and the io_context's executor; whatever line it reads next would use them.
// Destroying the io_context would also destroy every suspended session,
// whose exit actions would log and unsubscribe while the server is meant to
// be gone. Instead, the stop value stops the io_context,
// RunServer prints and returns, and main calls _exit. Nothing is
// lost by skipping destructors: log lines are written out by write(2) (those
// the output takes within the stop's grace), and the kernel closes every
// socket and file.
//
// Before anything runs, an error destroys it normally; the members are in
// this order so that the io_context, whose queued tasks refer to the
// registry, goes first.
struct Runtime {
  std::unique_ptr<ChanNet> registry = NewChanNet();
  ErrorChannel errorChannel;
  std::promise<base::MaybeError> stopValue;
  // One event loop runs every task (see the README on using more cores).
  asio::io_context io{1};
  // A server whose tasks all wait on channels (no stations, no listener yet)
  // has no outstanding work in Asio's eyes; the guard keeps run() from
  // returning then.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // The one socket every datagram leaves through, with its batch; opened
  // before anything else, and released with the runtime.
  std::unique_ptr<netio::DatagramBatch> datagrams;
};

// Takes the one value that stops the server and stops the io_context, which
// makes every run() return.
asio::awaitable<void> AwaitStop(Runtime& rt) {
  std::optional<base::MaybeError> value = co_await rt.errorChannel.Receive();
  rt.stopValue.set_value(value ? std::move(*value) : std::nullopt);
  rt.io.stop();
}

// Refreshes, once a second, the figures that only the loop's own thread can
// see: whether its datagram batch goes through io_uring (a ring that fails
// falls back to plain sends for good).
asio::awaitable<void> SampleLoopFigures() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Metrics().SetDatagramsViaIoUring(netio::DatagramBatch::ForThisThread().batched());
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Runs the event loop on the calling thread until AwaitStop stops it. When
// this returns, no handler runs any more.
base::MaybeError RunUntilStopped(Runtime& rt) {
  std::future<base::MaybeError> stopped = rt.stopValue.get_future();
  asio::co_spawn(rt.io, AwaitStop(rt), ReportEnd("bootstrap"));
  rt.io.run();
  return stopped.get();
}

}  // namespace

int RunServer(int64_t port, const std::vector<std::string>& patterns, const netio::TrustedProxies& trusted,
              bool statusPage) {
  static_cast<void>(Metrics());  // the server's start time is now
  auto runtime = std::make_unique<Runtime>();
  ChanNet& registry = *runtime->registry;

  auto datagrams = netio::DatagramBatch::Open(runtime->io.get_executor());
  if (!datagrams.ok()) {
    Printf("error opening datagram socket: %s\n", datagrams.error().text.c_str());
    return 1;
  }
  runtime->datagrams = std::move(datagrams.value());
  const netio::DatagramBatch::ThreadScope datagramScope(*runtime->datagrams);

  const std::vector<std::string> paths = ExpandPatterns(patterns);
  if (paths.size() > kMaxStations) {
    Printf("too many stations: %zu (at most %zu)\n", paths.size(), kMaxStations);
    return 1;
  }

  // Nothing runs until RunUntilStopped: on an error here, destroying the
  // runtime just drops the queued broadcasters and closes their files.
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      const std::error_code err(errno, std::system_category());
      Printf("error opening file: open %s: %s\n", path.c_str(), base::ErrorText(err).c_str());
      return 1;
    }
    RequestChannel requestChannel = registry.NewStation(static_cast<StationID>(i), path);
    StationMetrics& metrics = Metrics().AddStation(static_cast<StationID>(i), path);
    asio::co_spawn(runtime->io, runBroadcastServer(std::move(file), requestChannel, registry, metrics),
                   ReportEnd("station broadcaster"));
  }
  if (statusPage) asio::co_spawn(runtime->io, SampleLoopFigures(), ReportEnd("loop figures"));
  asio::co_spawn(runtime->io,
                 runControlServer(port, runtime->errorChannel, registry, trusted, runtime->io.get_executor()),
                 ControlServerEnd(runtime->errorChannel, runtime->io.get_executor()));
  handleStdin(runtime->errorChannel, registry, runtime->io.get_executor());

  const base::MaybeError stop = RunUntilStopped(*runtime);
  // From here the runtime belongs to the process, which ends with _exit (see
  // Runtime above): it is released, never destroyed.
  static_cast<void>(runtime.release());
  // Lines handed over before the stop still go out, and the error after
  // them, as far as the output takes them within the grace: a reader who
  // stopped reading must not keep the server from stopping.
  if (stop) PrintLater(stop->text + "\n");
  FlushOutput(kStopGrace);
  return stop ? 1 : 0;
}

}  // namespace velmora::server
