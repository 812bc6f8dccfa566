#include "pkg/server/blocking_pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "pkg/base/no_destructor.h"

namespace velmora::server {

BlockingPool::BlockingPool(std::chrono::steady_clock::duration idleLimit) : idleLimit_(idleLimit) {}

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
    // Each queued job needs a thread of its own that is free to take it: a
    // busy one may never come back.
    if (queue_.size() <= idle_) {
      wake_.Signal();
      return;
    }
    ++threads_;
    ++idle_;  // the new thread, free from the start
  }
  try {
    // Detached: a thread ends on its own once idle, and the destructor waits
    // for the count of threads instead of joining them.
    std::thread([this] { Work(); }).detach();
    return;
  } catch (const std::system_error&) {
  }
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

}  // namespace velmora::server
