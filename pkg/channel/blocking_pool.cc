#include "pkg/channel/blocking_pool.h"

#include <pthread.h>

#include "pkg/base/no_destructor.h"

namespace velmora::channel {

BlockingPool::BlockingPool(std::chrono::steady_clock::duration idleLimit, int maxThreads)
    : idleLimit_(idleLimit), maxThreads_(maxThreads) {}

BlockingPool::~BlockingPool() {
  base::MutexLock lock(mu_);
  stopping_ = true;
  wake_.SignalAll();
  while (threads_ > 0) exited_.Wait(mu_);
}

BlockingPool& BlockingPool::Shared() {
  static base::NoDestructor<BlockingPool> pool;
  return *pool;
}

int BlockingPool::Threads() {
  base::MutexLock lock(mu_);
  return threads_;
}

void BlockingPool::Submit(Job job) {
  {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(job));
    // Each queued job needs a thread that is free to take it, up to the cap;
    // past it, the job waits for one of the busy ones, every one of which
    // comes back.
    if (queue_.size() <= idle_ || threads_ >= maxThreads_) {
      wake_.Signal();
      return;
    }
    ++threads_;
    ++idle_;  // the new thread, free from the start
  }
  if (StartThread()) return;
  std::deque<Job> stranded;
  {
    base::MutexLock lock(mu_);
    --threads_;
    --idle_;
    if (threads_ == 0) stranded.swap(queue_);  // nobody else would ever run them
  }
  for (Job& j : stranded) {
    j.work();
    j.done->Complete();
  }
}

bool BlockingPool::StartThread() {
  // Detached: a thread ends on its own once idle, and the destructor waits
  // for the count of threads instead of joining them. A plain pthread, as
  // std::thread cannot be given a stack size.
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kStackSize);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto entry = [](void* pool) -> void* {
    static_cast<BlockingPool*>(pool)->Work();
    return nullptr;
  };
  const int failed = ::pthread_create(&thread, &attr, entry, this);
  ::pthread_attr_destroy(&attr);
  return failed == 0;
}

std::optional<BlockingPool::Job> BlockingPool::Take() {
  base::MutexLock lock(mu_);
  while (queue_.empty() && !stopping_) {
    const bool woken = wake_.WaitFor(mu_, idleLimit_);
    if (!woken && queue_.empty()) break;  // idle long enough: retire
  }
  --idle_;
  if (queue_.empty()) {
    --threads_;
    exited_.SignalAll();
    return std::nullopt;
  }
  std::optional<Job> job(std::move(queue_.front()));
  queue_.pop_front();
  return job;
}

void BlockingPool::Work() {
  // Named, so that an operator (top -H) and the tests can tell the pool's
  // threads, whose number varies with the load, from the fixed ones.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  for (std::optional<Job> job = Take(); job; job = Take()) {
    job->work();
    {
      // Free again from here on: a job queued from now is this thread's to
      // take, with no need for another thread. So the threads never
      // outnumber the calls out at once.
      base::MutexLock lock(mu_);
      ++idle_;
    }
    job->done->Complete();  // the awaiting frame may be gone from here on
  }
}

}  // namespace velmora::channel
