// Internals of Channel (see channel.h): the waiter records, the per-channel
// wait queues, and Send, Receive and Close as free functions. Select's own
// steps are in select_detail.h. Not part of the public interface.
//
// Invariants:
//  - A value is handed over only by claiming a waiter. Each blocked operation
//    is one Waiter; TryClaim succeeds for exactly one caller over its life,
//    and that caller alone fills in the waiter's result (under the channel's
//    lock) and completes it. An operation that finds no waiter it can claim
//    queues its own and waits.
//  - Sender queues hold plain sends only, each on one channel, so their
//    entries are never stale. A select's waiter sits in the receiver queues
//    of both its channels; once claimed through one, its entry in the other
//    is stale and lingers until a Dequeue skips it or the select removes it
//    (select_detail.h, step 3). Until then it keeps the select's handler,
//    and so its executor's work count, alive.
//  - No two channel locks are ever held at once. Select takes one channel's
//    lock at a time in each of its steps; the atomic claim, not a lock,
//    decides which channel wins, and the enqueue re-checks the claim under
//    each channel's lock so that a waiter claimed meanwhile is not queued
//    where nothing would remove it.
//  - Completions never run inline or under a lock. The claimer releases the
//    lock before it calls Fire, and Fire only posts the completion to the
//    handler's executor; operations that can complete at once post too.
//
// In the terms of Go's runtime (chan.go, select.go), for an unbuffered chan:
//   State<T>                  hchan (no buffer): lock, closed, sendq, recvq
//   Waiter                    sudog; but a select has one waiter, queued on
//                             both channels, where Go has one sudog per case
//   Waiter::TryClaim          the selectDone CAS that waitq.dequeue makes,
//                             here made for every waiter, select or not
//   Waiter::Fire, Wakeup      goready after unlock
//   HandlerWaiter::Finish     the parked goroutine running again after gopark
//   WaitQueue::Dequeue        waitq.dequeue (skips already claimed waiters)
//   WaitQueue::Remove         waitq.dequeueSudoG
//   StartSend, TrySend        chansend, blocking and not
//   StartReceive, TryReceive  chanrecv, blocking and not
//   Close                     closechan
//   StartSelect               selectgo; its steps Poll, Enqueue and
//                             DequeueLoser are selectgo's passes 1, 2 and 3
#ifndef VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_
#define VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/channel/tracked_handler.h"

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

// A waiter claimed under a channel's lock, to be fired once that lock is
// released. Empty (no waiter) when there is nobody to wake.
struct Wakeup {
  std::shared_ptr<Waiter> waiter;
  int index = 0;
  bool ok = true;

  void Fire() const {
    if (waiter) waiter->Fire(index, ok);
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
  explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

  void Fire(int index, bool ok) override {
    index_ = index;
    ok_ = ok;
    auto self = std::static_pointer_cast<Derived>(shared_from_this());
    handler_.PostCall([self = std::move(self)](Handler h) mutable {
      auto result = self->Finish();
      self.reset();
      std::move(h)(std::move(result));
    });
  }

 protected:
  int index_ = -1;
  bool ok_ = false;

 private:
  TrackedHandler<Handler> handler_;
};

// A queued sender: its waiter and the value it offers (owned by the waiter,
// valid while the entry is queued).
template <typename T>
struct SendEntry {
  std::shared_ptr<Waiter> waiter;
  T* value;
};

// A queued receiver: its waiter, the slot a sender fills in (owned by the
// waiter) and the index it is fired with (a select's case).
template <typename T>
struct ReceiveEntry {
  std::shared_ptr<Waiter> waiter;
  std::optional<T>* slot;
  int index;
};

// The waiters of one direction of one channel, first come, first served.
// A list rather than a deque: an empty std::deque allocates over half a
// kilobyte up front, and the server holds two channels per listener.
template <typename Entry>
class WaitQueue {
 public:
  bool Empty() const { return entries_.empty(); }

  void Enqueue(Entry entry) { entries_.push_back(std::move(entry)); }

  // Pops entries until one whose waiter this call claims, and returns it;
  // the entries skipped on the way are stale ones, of selects claimed
  // through their other channel. nullopt once the queue is empty.
  std::optional<Entry> Dequeue() {
    while (!entries_.empty()) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      if (e.waiter->TryClaim()) return e;
    }
    return std::nullopt;
  }

  // Drops the entries of `w`, claimed or not.
  void Remove(const Waiter* w) {
    std::erase_if(entries_, [w](const Entry& e) { return e.waiter.get() == w; });
  }

 private:
  std::list<Entry> entries_;
};

// The shared state of one channel.
template <typename T>
struct State {
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  WaitQueue<SendEntry<T>> senders GUARDED_BY(mu);
  WaitQueue<ReceiveEntry<T>> receivers GUARDED_BY(mu);
};

// A receive that did not have to wait: the value (nullopt when the channel
// is closed) and the sender it came from, to wake after unlocking.
template <typename T>
struct Received {
  std::optional<T> value;
  Wakeup sender;
};

// The part of a receive that does not wait: takes the first claimable
// sender's value, or reports the channel closed. nullopt when the receive
// would have to wait.
template <typename T>
std::optional<Received<T>> ReceiveNow(State<T>& s) REQUIRES(s.mu) {
  if (s.closed) return Received<T>{};
  std::optional<SendEntry<T>> sender = s.senders.Dequeue();
  if (!sender) return std::nullopt;
  return Received<T>{std::move(*sender->value), Wakeup{std::move(sender->waiter)}};
}

template <typename T, typename Handler>
class SendOp : public HandlerWaiter<SendOp<T, Handler>, Handler> {
 public:
  SendOp(Handler h, T v) : HandlerWaiter<SendOp, Handler>(std::move(h)), value(std::move(v)) {}
  bool Finish() { return this->ok_; }
  T value;
};

template <typename T, typename Handler>
class ReceiveOp : public HandlerWaiter<ReceiveOp<T, Handler>, Handler> {
 public:
  explicit ReceiveOp(Handler h) : HandlerWaiter<ReceiveOp, Handler>(std::move(h)) {}
  std::optional<T> Finish() { return std::move(slot); }
  std::optional<T> slot;
};

template <typename T, typename Handler>
void StartSend(State<T>& s, T value, Handler handler) EXCLUDES(s.mu) {
  Wakeup receiver;
  bool closed = false;
  {
    base::MutexLock lock(s.mu);
    closed = s.closed;
    if (!closed) {
      std::optional<ReceiveEntry<T>> r = s.receivers.Dequeue();
      if (!r) {
        auto op = std::make_shared<SendOp<T, Handler>>(std::move(handler), std::move(value));
        s.senders.Enqueue({op, &op->value});
        return;
      }
      *r->slot = std::move(value);
      receiver = {std::move(r->waiter), r->index};
    }
  }
  receiver.Fire();
  PostCompletion(std::move(handler), !closed);
}

// Saves the round trip through the scheduler that a Send which could
// complete at once still makes; copies `value` only when it is handed over.
template <typename T>
bool TrySend(State<T>& s, const T& value) EXCLUDES(s.mu) {
  Wakeup receiver;
  {
    base::MutexLock lock(s.mu);
    if (s.closed) return false;
    std::optional<ReceiveEntry<T>> r = s.receivers.Dequeue();
    if (!r) return false;
    *r->slot = value;
    receiver = {std::move(r->waiter), r->index};
  }
  receiver.Fire();
  return true;
}

template <typename T, typename Handler>
void StartReceive(State<T>& s, Handler handler) EXCLUDES(s.mu) {
  std::optional<Received<T>> received;
  {
    base::MutexLock lock(s.mu);
    received = ReceiveNow(s);
    if (!received) {
      auto op = std::make_shared<ReceiveOp<T, Handler>>(std::move(handler));
      s.receivers.Enqueue({op, &op->slot, 0});
      return;
    }
  }
  received->sender.Fire();
  PostCompletion(std::move(handler), std::move(received->value));
}

template <typename T>
std::optional<T> TryReceive(State<T>& s) EXCLUDES(s.mu) {
  std::optional<Received<T>> received;
  {
    base::MutexLock lock(s.mu);
    received = ReceiveNow(s);
  }
  if (!received) return std::nullopt;
  received->sender.Fire();
  return std::move(received->value);
}

// Marks the channel closed and fires every waiter still unclaimed with ok ==
// false, after unlocking: the queues are moved out under the lock first.
template <typename T>
void Close(State<T>& s) EXCLUDES(s.mu) {
  WaitQueue<SendEntry<T>> senders;
  WaitQueue<ReceiveEntry<T>> receivers;
  {
    base::MutexLock lock(s.mu);
    s.closed = true;
    senders = std::exchange(s.senders, {});
    receivers = std::exchange(s.receivers, {});
  }
  while (std::optional<SendEntry<T>> e = senders.Dequeue()) e->waiter->Fire(0, false);
  while (std::optional<ReceiveEntry<T>> e = receivers.Dequeue()) e->waiter->Fire(e->index, false);
}

}  // namespace velmora::channel::detail

#endif  // VELMORA_PKG_CHANNEL_CHANNEL_DETAIL_H_
