// BlockingPool: runs calls that may take a while (a read of a regular file
// on a slow disk or network file system) on threads of its own, so that the
// event loop never waits for them.
//
// For calls that end by themselves: a call that may wait for good (a read of
// a FIFO whose writer has paused) belongs on the event loop instead (see
// StationSource), since it would hold a thread for as long as it waits and
// every call queued behind it.
//
// A call starts on an idle thread of the pool, or else on a new one while
// fewer than `maxThreads` run; past that, calls wait in the order they came
// for a thread to be free. A thread idle for `idleLimit` ends, and an unused
// pool holds no thread at all. The threads alive never outnumber the most
// calls that were out at once, and run on small stacks (kStackSize): a call
// needs little. Should no new thread start (the process is out of threads),
// the call waits for a busy one; when the pool has none at all, it runs on
// the caller's thread, the one way left to make progress.
//
// Run() completes on the awaiting task's executor, never on a pool thread.
//
// Thread-safety: safe from any thread. An io_context that awaits a call must
// outlive it; the destructor waits until every call out has returned.
#ifndef VELMORA_PKG_CHANNEL_BLOCKING_POOL_H_
#define VELMORA_PKG_CHANNEL_BLOCKING_POOL_H_

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/channel/remote_completion.h"

namespace velmora::channel {

class BlockingPool {
 public:
  // Threads at most, by default: enough for many stations whose reads wait
  // on storage at once, few enough that a storm of slow reads cannot eat
  // the process's threads.
  static constexpr int kDefaultMaxThreads = 16;
  // The stack of each pool thread.
  static constexpr size_t kStackSize = 256 * 1024;

  explicit BlockingPool(std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(10),
                        int maxThreads = kDefaultMaxThreads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // The process's pool, shared by every station; never destroyed.
  static BlockingPool& Shared();

  // Runs `fn()` on a pool thread and completes with what it returned.
  template <typename Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> Run(Fn fn);

  // Threads alive now, busy or idle.
  int Threads();

  // The name every pool thread carries (as /proc/PID/task/TID/comm shows).
  static constexpr const char* kThreadName = "velmora-block";

 private:
  struct Job {
    std::function<void()> work;  // refers to the awaiting task's frame
    std::unique_ptr<RemoteCompletion> done;
  };

  void Submit(Job job);
  // Starts one more pool thread; false if the system refuses.
  bool StartThread();
  // The next job for a worker; nullopt when the worker is to end.
  std::optional<Job> Take();
  void Work();

  const std::chrono::steady_clock::duration idleLimit_;
  const int maxThreads_;
  base::Mutex mu_;
  base::CondVar wake_;    // a job queued, or stopping
  base::CondVar exited_;  // a thread has ended
  std::deque<Job> queue_ GUARDED_BY(mu_);
  // Threads free to take a queued job: waiting for one, just started, or
  // done with their last.
  size_t idle_ GUARDED_BY(mu_) = 0;
  int threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> BlockingPool::Run(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(!std::is_void_v<Result>, "a call returns its outcome");
  // Both live in this frame, which waits until the call has returned.
  std::optional<Result> result;
  auto initiation = [this, &fn, &result](auto handler) {
    Job job;
    job.work = [&fn, &result] { result.emplace(fn()); };
    job.done = MakeRemoteCompletion(std::move(handler));
    Submit(std::move(job));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_BLOCKING_POOL_H_
