// Internals of Select (see channel.h): one waiter waits on two channels.
// StartSelect runs three steps, as Go's selectgo does:
//   1. Poll: try both channels without waiting, in random order.
//   2. Enqueue: neither was ready, so queue one waiter on both.
//   3. DequeueLoser: once the waiter has fired, remove it from the channel
//      that did not fire, where its entry may still be queued.
// Each step locks one channel at a time (see the invariants in
// channel_detail.h). selectgo holds every lock from its poll through its
// enqueue; here a channel may become ready between the two steps, and the
// waiter may be claimed through the first channel it is queued on before it
// reaches the second, so the enqueue checks both again.
#ifndef VELMORA_PKG_CHANNEL_SELECT_DETAIL_H_
#define VELMORA_PKG_CHANNEL_SELECT_DETAIL_H_

#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/mutex.h"
#include "pkg/channel/channel_detail.h"
#include "pkg/channel/random_bit.h"

namespace velmora::channel {

template <typename A, typename B>
struct SelectResult;  // channel.h

namespace detail {

// What step 1 found ready: the select's result, and the sender whose value
// it took (none when the ready channel was closed).
template <typename A, typename B>
struct Polled {
  SelectResult<A, B> result;
  Wakeup sender;
};

template <typename T>
std::optional<Received<T>> PollOne(State<T>& s) EXCLUDES(s.mu) {
  base::MutexLock lock(s.mu);
  return ReceiveNow(s);
}

// Step 1: a closed channel or a waiting sender makes a channel ready; the
// first ready one in the given order is taken. nullopt when neither is.
template <typename A, typename B>
std::optional<Polled<A, B>> Poll(State<A>& a, State<B>& b, bool b_first) {
  Polled<A, B> polled;
  auto ready = [&polled](int index, auto& state, auto& field) {
    auto received = PollOne(state);
    if (!received) return false;
    polled.result.index = index;
    field = std::move(received->value);
    polled.sender = std::move(received->sender);
    return true;
  };
  const bool found = b_first ? ready(1, b, polled.result.second) || ready(0, a, polled.result.first)
                             : ready(0, a, polled.result.first) || ready(1, b, polled.result.second);
  if (!found) return std::nullopt;
  return polled;
}

// How step 2 ended on a channel.
struct Enqueued {
  bool queued = false;  // the waiter now waits in the channel's queue
  Wakeup sender;        // else, if set: the sender whose value it took here
  Wakeup select;        // else, if set: the waiter, claimed by itself here
};

// Step 2 on one channel, case `index`. The waiter is not queued when it is
// claimed already (through the channel it was queued on first), or when the
// channel became ready since the poll: then the waiter claims itself and
// takes the value here.
template <typename T>
Enqueued EnqueueOne(State<T>& s, const std::shared_ptr<Waiter>& waiter, std::optional<T>* slot, int index)
    EXCLUDES(s.mu) {
  base::MutexLock lock(s.mu);
  Enqueued enqueued;
  // Claimed, and perhaps even finished already (on another thread): queuing
  // it here now would leave an entry that nobody removes. A claim made after
  // this check comes before step 3, which takes this lock after us.
  if (waiter->Claimed()) return enqueued;
  if (!s.closed && s.senders.Empty()) {
    s.receivers.Enqueue({waiter, slot, index});
    enqueued.queued = true;
    return enqueued;
  }
  if (!waiter->TryClaim()) return enqueued;
  enqueued.select = {waiter, index, !s.closed};
  // Closed, or a sender waits, and queued senders are never stale: the
  // receive cannot fail.
  std::optional<Received<T>> received = ReceiveNow(s);
  if (received) {
    *slot = std::move(received->value);
    enqueued.sender = std::move(received->sender);
  }
  return enqueued;
}

// Step 2: queues `op` on both channels in the given order, stopping at the
// first channel where it is not queued.
template <typename Op, typename A, typename B>
Enqueued Enqueue(const std::shared_ptr<Op>& op, State<A>& a, State<B>& b, bool b_first) {
  auto on = [&op](int index, auto& state, auto& slot) { return EnqueueOne(state, op, &slot, index); };
  Enqueued first = b_first ? on(1, b, op->second) : on(0, a, op->first);
  if (!first.queued) return first;
  return b_first ? on(0, a, op->first) : on(1, b, op->second);
}

template <typename T>
void RemoveReceiver(State<T>& s, const Waiter* w) EXCLUDES(s.mu) {
  base::MutexLock lock(s.mu);
  s.receivers.Remove(w);
}

// Step 3, once `w` has fired with index `fired`. The channel that fired
// holds no entry of it: it popped the entry to claim it, or Close emptied
// its queue, or the waiter claimed itself there in step 2 without being
// queued. The other channel may still hold one, which would keep the
// select's handler alive until a sender there skipped it.
template <typename A, typename B>
void DequeueLoser(State<A>& a, State<B>& b, const Waiter* w, int fired) {
  if (fired == 0) {
    RemoveReceiver(b, w);
  } else {
    RemoveReceiver(a, w);
  }
}

// The waiter of one Select: queued as a receiver on both channels.
template <typename A, typename B, typename Handler>
class SelectOp : public HandlerWaiter<SelectOp<A, B, Handler>, Handler> {
 public:
  SelectOp(Handler h, std::shared_ptr<State<A>> a, std::shared_ptr<State<B>> b)
      : HandlerWaiter<SelectOp, Handler>(std::move(h)), a_(std::move(a)), b_(std::move(b)) {}

  SelectResult<A, B> Finish() {
    DequeueLoser(*a_, *b_, this, this->index_);
    SelectResult<A, B> r;
    r.index = this->index_;
    if (r.index == 0) r.first = std::move(first);
    if (r.index == 1) r.second = std::move(second);
    return r;
  }

  std::optional<A> first;
  std::optional<B> second;

 private:
  std::shared_ptr<State<A>> a_;
  std::shared_ptr<State<B>> b_;
};

template <typename A, typename B, typename Handler>
void StartSelect(std::shared_ptr<State<A>> a, std::shared_ptr<State<B>> b, Handler handler) {
  // Both steps visit the channels in one random order, so that when both
  // are ready each wins half the time.
  const bool b_first = RandomBit();

  std::optional<Polled<A, B>> polled = Poll(*a, *b, b_first);
  if (polled) {
    polled->sender.Fire();
    PostCompletion(std::move(handler), std::move(polled->result));
    return;
  }

  State<A>& sa = *a;
  State<B>& sb = *b;
  auto op = std::make_shared<SelectOp<A, B, Handler>>(std::move(handler), std::move(a), std::move(b));
  const Enqueued enqueued = Enqueue(op, sa, sb, b_first);
  enqueued.sender.Fire();
  enqueued.select.Fire();
  // Step 3 runs when the waiter completes, in SelectOp::Finish.
}

}  // namespace detail
}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_SELECT_DETAIL_H_
