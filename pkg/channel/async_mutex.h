// AsyncMutex: a lock for coroutines. Lock() completes once the caller holds
// the lock; waiters are served first come, first served. Waiting does not
// block a thread, so a holder may suspend (for example in a socket write)
// while others wait.
//
// Thread-safety: Lock and Unlock may be called from any thread. Only the
// holder may call Unlock.
#ifndef VELMORA_PKG_CHANNEL_ASYNC_MUTEX_H_
#define VELMORA_PKG_CHANNEL_ASYNC_MUTEX_H_

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <memory>

#include "pkg/channel/channel_detail.h"

namespace velmora::channel {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes (with true) once the lock is held.
  template <typename Token = asio::use_awaitable_t<>>
  auto Lock(Token&& token = Token{}) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          {
            base::MutexLock lock(mu_);
            if (locked_) {
              waiters_.push_back(std::make_shared<LockOp<decltype(handler)>>(std::move(handler)));
              return;
            }
            locked_ = true;
          }
          detail::PostCompletion(std::move(handler), true);
        },
        token);
  }

  // Takes the lock if it is free, without waiting: whether it did.
  bool TryLock() {
    base::MutexLock lock(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Releases the lock, handing it straight to the first waiter if any.
  void Unlock() {
    std::shared_ptr<detail::Waiter> next;
    {
      base::MutexLock lock(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->TryClaim();
    next->Fire(0, true);
  }

 private:
  template <typename Handler>
  class LockOp : public detail::HandlerWaiter<LockOp<Handler>, Handler> {
   public:
    explicit LockOp(Handler h) : detail::HandlerWaiter<LockOp, Handler>(std::move(h)) {}
    bool Finish() { return true; }
  };

  base::Mutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  std::list<std::shared_ptr<detail::Waiter>> waiters_ GUARDED_BY(mu_);  // allocates only when used
};

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_ASYNC_MUTEX_H_
