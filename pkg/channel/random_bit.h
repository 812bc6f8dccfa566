// RandomBit: a fair coin for choosing between two ready values, as a select
// between two channels that both offer one must.
//
// Thread-safety: each thread has a generator of its own.
#ifndef VELMORA_PKG_CHANNEL_RANDOM_BIT_H_
#define VELMORA_PKG_CHANNEL_RANDOM_BIT_H_

#include <random>

namespace velmora::channel {

inline bool RandomBit() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_RANDOM_BIT_H_
