// Channel<T>: a typed hand-off point of capacity zero between coroutines,
// and Select, which waits on two channels at once.
//
// Channel is a cheap, copyable handle: copies share one channel, and equal
// handles denote the same channel. Send, Receive and Select are Asio
// asynchronous operations (use_awaitable by default) and complete on the
// executor associated with the completion handler, never inline; while one
// waits, it counts as work on that executor.
//
// Thread-safety: all operations may be called concurrently from any thread,
// on any handle of the same channel.
//
// The implementation is in channel_detail.h and select_detail.h.
#ifndef VELMORA_PKG_CHANNEL_CHANNEL_H_
#define VELMORA_PKG_CHANNEL_CHANNEL_H_

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/channel/channel_detail.h"
#include "pkg/channel/select_detail.h"

namespace velmora::channel {

template <typename T>
class Channel;

template <typename A, typename B>
struct SelectResult {
  int index = -1;           // 0: the first channel delivered; 1: the second
  std::optional<A> first;   // set when index == 0 and that channel was open
  std::optional<B> second;  // set when index == 1 and that channel was open
};

// Waits on two channels and takes exactly one value, from whichever offers
// first, choosing at random when both already offer one. A closed channel
// counts as ready (its value is nullopt). Completes with SelectResult<A, B>.
template <typename A, typename B, typename Token = asio::use_awaitable_t<>>
auto Select(const Channel<A>& a, const Channel<B>& b, Token&& token = Token{});

template <typename T>
class Channel {
 public:
  using Value = T;

  Channel() : state_(std::make_shared<detail::State<T>>()) {}

  // Completes with true once a receiver has taken `value`, or at once with
  // false when the channel is closed (`value` is then dropped).
  template <typename Token = asio::use_awaitable_t<>>
  auto Send(T value, Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::State<T>> state, T v) {
          detail::StartSend(*state, std::move(v), std::move(handler));
        },
        token, state_, std::move(value));
  }

  // Completes with the next value a sender offers, or with nullopt once the
  // channel is closed.
  template <typename Token = asio::use_awaitable_t<>>
  auto Receive(Token&& token = Token{}) const {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [](auto handler, std::shared_ptr<detail::State<T>> state) { detail::StartReceive(*state, std::move(handler)); },
        token, state_);
  }

  // Hands a copy of `value` to a receiver (or select) that is already
  // waiting, without suspending; false (nothing sent) when none waits or the
  // channel is closed. Saves the round trip through the scheduler that a
  // Send which could complete at once still makes.
  bool TrySend(const T& value) const { return detail::TrySend(*state_, value); }

  // Takes the value of a sender that is already waiting, without
  // suspending; nullopt when none waits or the channel is closed.
  std::optional<T> TryReceive() const { return detail::TryReceive(*state_); }

  // Wakes every waiting sender (with false) and receiver (with nullopt), and
  // makes all later operations complete at once the same way. Used to end a
  // task that waits on the channel. Idempotent.
  void Close() const { detail::Close(*state_); }

  bool operator==(const Channel& other) const { return state_ == other.state_; }

 private:
  // Select queues one waiter on the state of both its channels.
  template <typename A, typename B, typename Token>
  friend auto Select(const Channel<A>& a, const Channel<B>& b, Token&& token);

  std::shared_ptr<detail::State<T>> state_;
};

template <typename A, typename B, typename Token>
auto Select(const Channel<A>& a, const Channel<B>& b, Token&& token) {
  return asio::async_initiate<Token, void(SelectResult<A, B>)>(
      [](auto handler, std::shared_ptr<detail::State<A>> sa, std::shared_ptr<detail::State<B>> sb) {
        detail::StartSelect(std::move(sa), std::move(sb), std::move(handler));
      },
      token, a.state_, b.state_);
}

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_CHANNEL_H_
