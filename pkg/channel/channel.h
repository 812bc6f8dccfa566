// Channel<T>: a typed hand-off point of capacity zero between coroutines.
//
//   Send(v)     completes once a receiver has taken v (true), or at once with
//               false when the channel is closed; v is then dropped.
//   Receive()   completes with the next value a sender offers, or with nullopt
//               once the channel is closed.
//   Select(a,b) waits on two channels and takes exactly one value from
//               whichever offers first, choosing at random when both already
//               offer one. A closed channel counts as ready (its value is
//               nullopt).
//   TrySend(v), TryReceive()
//               the same hand-offs when the counterpart already waits,
//               completing without suspending; otherwise they do nothing.
//   Close()     wakes every waiting sender and receiver and makes all later
//               operations complete at once. Used to end a task that waits on
//               the channel. Idempotent.
//
// Channel is a cheap, copyable handle: copies share one channel, and equal
// handles denote the same channel. Operations are Asio asynchronous
// operations (use_awaitable by default) and complete on the executor
// associated with the completion handler, never inline.
//
// Thread-safety: all operations may be called concurrently from any thread.
#ifndef VELMORA_PKG_CHANNEL_CHANNEL_H_
#define VELMORA_PKG_CHANNEL_CHANNEL_H_

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "pkg/channel/channel_detail.h"

namespace velmora::channel {

template <typename A, typename B>
struct SelectResult {
  int index = -1;          // 0: the first channel delivered; 1: the second
  std::optional<A> first;  // set when index == 0 and that channel was open
  std::optional<B> second;  // set when index == 1 and that channel was open
};

template <typename T>
class Channel {
 public:
  using Value = T;

  Channel() : state_(std::make_shared<detail::State<T>>()) {}

  template <typename Token = asio::use_awaitable_t<>>
  auto Send(T value, Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::State<T>> state, T v) {
          StartSend(std::move(state), std::move(v), std::move(handler));
        },
        token, state_, std::move(value));
  }

  template <typename Token = asio::use_awaitable_t<>>
  auto Receive(Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::State<T>> state) {
          StartReceive(std::move(state), std::move(handler));
        },
        token, state_);
  }

  void Close() const {
    std::list<typename detail::State<T>::Sender> senders;
    std::list<typename detail::State<T>::Receiver> receivers;
    {
      base::MutexLock lock(state_->mu);
      state_->closed = true;
      senders.swap(state_->senders);
      receivers.swap(state_->receivers);
    }
    for (auto& s : senders) {
      if (s.waiter->TryClaim()) s.waiter->Fire(0, false);
    }
    for (auto& r : receivers) {
      if (r.waiter->TryClaim()) r.waiter->Fire(r.index, false);
    }
  }

  // Hands a copy of `value` to a receiver that is already waiting, without
  // suspending; false (nothing sent) when none waits or the channel is
  // closed. Saves the round trip through the scheduler that a Send which
  // could complete at once still makes.
  bool TrySend(const T& value) const {
    std::shared_ptr<detail::Waiter> receiver;
    int index = 0;
    {
      base::MutexLock lock(state_->mu);
      if (state_->closed) return false;
      while (!receiver && !state_->receivers.empty()) {
        auto r = std::move(state_->receivers.front());
        state_->receivers.pop_front();
        if (r.waiter->TryClaim()) {  // else a stale entry of a select
          *r.slot = value;
          receiver = std::move(r.waiter);
          index = r.index;
        }
      }
    }
    if (!receiver) return false;
    receiver->Fire(index, true);
    return true;
  }

  // Takes the value of a sender that is already waiting, without
  // suspending; nullopt when none waits or the channel is closed.
  std::optional<T> TryReceive() const {
    std::shared_ptr<detail::Waiter> sender;
    std::optional<T> value;
    {
      base::MutexLock lock(state_->mu);
      if (state_->closed) return std::nullopt;
      value = state_->TakeSender(&sender);
    }
    if (sender) sender->Fire(0, true);
    return value;
  }

  bool operator==(const Channel& other) const { return state_ == other.state_; }

  // The shared state; for Select only.
  const std::shared_ptr<detail::State<T>>& state() const { return state_; }

 private:
  template <typename Handler>
  class SendOp : public detail::HandlerWaiter<SendOp<Handler>, Handler> {
   public:
    SendOp(Handler h, T v) : detail::HandlerWaiter<SendOp, Handler>(std::move(h)), value(std::move(v)) {}
    bool Finish() { return this->ok_; }
    T value;
  };

  template <typename Handler>
  class ReceiveOp : public detail::HandlerWaiter<ReceiveOp<Handler>, Handler> {
   public:
    explicit ReceiveOp(Handler h) : detail::HandlerWaiter<ReceiveOp, Handler>(std::move(h)) {}
    std::optional<T> Finish() { return std::move(slot); }
    std::optional<T> slot;
  };

  template <typename Handler>
  static void StartSend(std::shared_ptr<detail::State<T>> state, T value, Handler handler) {
    std::shared_ptr<detail::Waiter> receiver;
    int index = 0;
    bool closed = false;
    {
      base::MutexLock lock(state->mu);
      closed = state->closed;
      while (!closed && !state->receivers.empty()) {
        auto r = std::move(state->receivers.front());
        state->receivers.pop_front();
        // A selecting receiver may have been claimed through its other
        // channel; its entry here is then stale and simply dropped.
        if (r.waiter->TryClaim()) {
          *r.slot = std::move(value);
          receiver = std::move(r.waiter);
          index = r.index;
          break;
        }
      }
      if (!closed && !receiver) {
        auto op = std::make_shared<SendOp<Handler>>(std::move(handler), std::move(value));
        state->senders.push_back({op, &op->value});
        return;
      }
    }
    if (receiver) receiver->Fire(index, true);
    detail::PostCompletion(std::move(handler), !closed);
  }

  template <typename Handler>
  static void StartReceive(std::shared_ptr<detail::State<T>> state, Handler handler) {
    std::shared_ptr<detail::Waiter> sender;
    std::optional<T> value;
    {
      base::MutexLock lock(state->mu);
      if (!state->closed) {
        value = state->TakeSender(&sender);
        if (!sender) {
          auto op = std::make_shared<ReceiveOp<Handler>>(std::move(handler));
          state->receivers.push_back({op, &op->slot, 0});
          return;
        }
      }
    }
    if (sender) sender->Fire(0, true);
    detail::PostCompletion(std::move(handler), std::move(value));
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The waiter of one Select: queued as a receiver on both channels.
template <typename A, typename B, typename Handler>
class SelectOp : public detail::HandlerWaiter<SelectOp<A, B, Handler>, Handler> {
 public:
  SelectOp(Handler h, std::shared_ptr<detail::State<A>> a, std::shared_ptr<detail::State<B>> b)
      : detail::HandlerWaiter<SelectOp, Handler>(std::move(h)), a_(std::move(a)), b_(std::move(b)) {}

  SelectResult<A, B> Finish() {
    // Whichever channel did not deliver may still list this waiter.
    a_->Forget(this);
    b_->Forget(this);
    SelectResult<A, B> r;
    r.index = this->index_;
    if (r.index == 0) r.first = std::move(first);
    if (r.index == 1) r.second = std::move(second);
    return r;
  }

  std::optional<A> first;
  std::optional<B> second;

 private:
  std::shared_ptr<detail::State<A>> a_;
  std::shared_ptr<detail::State<B>> b_;
};

namespace detail {

inline bool RandomBit() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

// Polls one channel of a select without waiting: a closed channel or a
// waiting sender makes it ready. On success the result is in `*out` (nullopt
// for a closed channel) and the sender to wake, if any, in `*sender`.
template <typename T>
bool PollReceive(State<T>& s, std::optional<T>* out, std::shared_ptr<Waiter>* sender) EXCLUDES(s.mu) {
  base::MutexLock lock(s.mu);
  if (s.closed) return true;
  *out = s.TakeSender(sender);
  return *sender != nullptr;
}

// Queues `op` as a receiver on one channel of a select, unless that channel
// is ready now: then `op` claims itself and takes the value. Returns false
// when `op` was already claimed (it completes through the other channel) or
// was just completed here; `*fire` says whether the caller must fire it.
template <typename T>
bool Enqueue(State<T>& s, const std::shared_ptr<Waiter>& op, std::optional<T>* slot, int index,
             std::shared_ptr<Waiter>* sender, bool* fire, bool* ok) EXCLUDES(s.mu) {
  base::MutexLock lock(s.mu);
  // Claimed through the channel it was queued on first, and perhaps even
  // finished already (on another thread): queuing it here now would leave
  // an entry that nobody ever removes. A claim made after this check is
  // seen by Finish, whose Forget takes this same lock after us.
  if (op->Claimed()) return false;
  if (s.closed || !s.senders.empty()) {
    if (!op->TryClaim()) return false;
    *fire = true;
    *ok = !s.closed;
    if (!s.closed) *slot = s.TakeSender(sender);
    return false;
  }
  s.receivers.push_back({op, slot, index});
  return true;
}

}  // namespace detail

template <typename A, typename B, typename Token = asio::use_awaitable_t<>>
auto Select(const Channel<A>& a, const Channel<B>& b, Token&& token = Token{}) {
  using Result = SelectResult<A, B>;
  return asio::async_initiate<Token, void(Result)>(
      [](auto handler, std::shared_ptr<detail::State<A>> sa, std::shared_ptr<detail::State<B>> sb) {
        using Handler = decltype(handler);
        // Poll both in random order, so that when both are ready each wins
        // half the time.
        const bool b_first = detail::RandomBit();
        Result r;
        std::shared_ptr<detail::Waiter> sender;
        auto poll = [&](int which) {
          bool ready = which == 0 ? detail::PollReceive(*sa, &r.first, &sender)
                                  : detail::PollReceive(*sb, &r.second, &sender);
          if (ready) r.index = which;
          return ready;
        };
        if (poll(b_first ? 1 : 0) || poll(b_first ? 0 : 1)) {
          if (sender) sender->Fire(0, true);
          detail::PostCompletion(std::move(handler), std::move(r));
          return;
        }
        // Neither was ready: wait on both.
        auto op = std::make_shared<SelectOp<A, B, Handler>>(std::move(handler), sa, sb);
        bool fire = false, ok = false;
        int fired_index = -1;
        auto enqueue = [&](int which) {
          bool queued = which == 0 ? detail::Enqueue(*sa, op, &op->first, 0, &sender, &fire, &ok)
                                   : detail::Enqueue(*sb, op, &op->second, 1, &sender, &fire, &ok);
          if (fire && fired_index < 0) fired_index = which;
          return queued;
        };
        if (enqueue(b_first ? 1 : 0)) enqueue(b_first ? 0 : 1);
        if (sender) sender->Fire(0, true);
        if (fire) op->Fire(fired_index, ok);
      },
      token, a.state(), b.state());
}

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_CHANNEL_H_
