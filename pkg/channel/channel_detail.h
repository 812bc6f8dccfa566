// Internals of Channel and Select: the waiter records and the per-channel wait
// queues. Not part of the public interface; see channel.h.
//
// The design follows a runtime-channel design with select: every blocked
// operation is one Waiter, which sits in the wait queue of each channel it
// waits on. Whoever claims the waiter first (a counterpart on one of those
// channels, or Close) fills in its result and completes it; the atomic claim
// guarantees that a waiter queued on two channels takes exactly one value.
#ifndef VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_
#define VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/mutex.h"

namespace velmora::channel::detail {

// One blocked operation. Completed exactly once, by whoever wins TryClaim.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;

  // True for exactly one caller over the waiter's life.
  bool TryClaim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }

  // Whether someone has claimed it already.
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }

  // Called once by the claimer, after it has stored the value (if any) in the
  // slot the waiter registered for `index`. `ok` is false when the channel was
  // closed instead. Must not block: it only schedules the completion.
  virtual void Fire(int index, bool ok) = 0;

 private:
  std::atomic<bool> claimed_{false};
};

// The shared state of one channel.
template <typename T>
struct State {
  struct Sender {
    std::shared_ptr<Waiter> waiter;
    T* value;  // owned by the waiter, valid while the entry is queued
  };
  struct Receiver {
    std::shared_ptr<Waiter> waiter;
    std::optional<T>* slot;  // owned by the waiter
    int index;
  };

  // Lists rather than deques: an empty std::deque allocates over half a
  // kilobyte up front, and the server holds two channels per listener.
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::list<Sender> senders GUARDED_BY(mu);
  std::list<Receiver> receivers GUARDED_BY(mu);

  // Drops the entries of a waiter that completed through another channel.
  void Forget(const Waiter* w) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    std::erase_if(receivers, [w](const Receiver& r) { return r.waiter.get() == w; });
  }

  // Takes a waiting sender's value, if there is one. Queued senders are plain
  // sends, each queued on this channel only, so their claim cannot fail.
  std::optional<T> TakeSender(std::shared_ptr<Waiter>* sender) REQUIRES(mu) {
    while (!senders.empty()) {
      Sender s = std::move(senders.front());
      senders.pop_front();
      if (s.waiter->TryClaim()) {
        std::optional<T> v(std::move(*s.value));
        *sender = std::move(s.waiter);
        return v;
      }
    }
    return std::nullopt;
  }
};

// Schedules `handler(args...)` on the handler's own executor.
template <typename Handler, typename... Args>
void PostCompletion(Handler handler, Args... args) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

// A waiter that completes `Handler` with a value computed by `Finish()` in the
// derived class, on the handler's executor, keeping that executor's work
// count up while it waits.
template <typename Derived, typename Handler>
class HandlerWaiter : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void Fire(int index, bool ok) override {
    index_ = index;
    ok_ = ok;
    auto self = std::static_pointer_cast<Derived>(shared_from_this());
    asio::post(asio::get_associated_executor(handler_), [self = std::move(self)]() mutable {
      auto result = self->Finish();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(std::move(result));
    });
  }

 protected:
  int index_ = -1;
  bool ok_ = false;

 private:
  Handler handler_;
  using WorkExecutor = decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                             asio::execution::outstanding_work.tracked));
  WorkExecutor work_;
};

}  // namespace velmora::channel::detail

#endif  // VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_
