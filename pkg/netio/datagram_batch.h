// DatagramBatch: hands many datagrams to the kernel at once, through one
// shared unconnected UDP socket, each datagram addressed to its listener. A
// station's fan-out queues one datagram per listener with Add, and Flush
// submits them all, so that a tick costs a few system calls instead of one
// per listener, and a listener costs no socket, no descriptor and no port of
// its own.
//
// Submission goes through io_uring, a destination per entry: IORING_OP_SEND
// with the address, as sendto(2) takes it, or on kernels that refuse an
// address there, IORING_OP_SENDMSG. Where io_uring cannot be set up or
// breaks, it goes through sendmmsg(2).
// Nothing waits inside the kernel (MSG_DONTWAIT): when the socket's send
// buffer or the device's queue is full (EAGAIN, ENOBUFS), Flush waits on the
// event loop until there is room, then goes on with the rest of the batch,
// so nothing is dropped. A datagram refused for its own destination (no
// route, a firewall's EPERM, a broadcast address) is counted as failed and
// dropped, as UDP would drop it anyway; it costs its neighbours nothing.
// ICMP errors never reach an unconnected socket that does not ask for them,
// so a listener that has gone away costs nothing either.
//
// What became of each datagram is counted in the SendTally given with it.
// Addresses, buffers and, for the paths that need them, message headers
// live in fixed arrays of the batch: queueing and flushing allocate nothing.
//
// Thread-safety: none. A batch belongs to the event loop it was opened on
// and is used only from that loop's thread; ForThisThread() gives the one a
// ThreadScope installed there.
#ifndef VELMORA_PKG_NETIO_DATAGRAM_BATCH_H_
#define VELMORA_PKG_NETIO_DATAGRAM_BATCH_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "pkg/base/error.h"
#include "pkg/netio/send_tally.h"

struct io_uring;

namespace velmora::netio {

class IoRing;

class DatagramBatch {
 public:
  // kIoUring: the cheapest io_uring path the kernel offers; kIoUringSendmsg:
  // IORING_OP_SENDMSG even where IORING_OP_SEND would take an address.
  enum class Mode { kIoUring, kIoUringSendmsg, kSendmmsg };

  // Datagrams per submission: a tick's fan-out to 9,000 listeners costs nine.
  static constexpr size_t kCapacity = 1024;

  // Opens the shared socket on `executor`'s event loop and, for the io_uring
  // modes, a ring; where io_uring is unavailable it says so once on standard
  // error and uses sendmmsg. Fails only when the socket cannot be opened.
  static base::Result<std::unique_ptr<DatagramBatch>> Open(const asio::any_io_executor& executor,
                                                           Mode mode = Mode::kIoUring);

  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Installs `batch` as the calling thread's for the scope's lifetime.
  class ThreadScope {
   public:
    explicit ThreadScope(DatagramBatch& batch);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

   private:
    DatagramBatch* previous_;
  };

  // The batch a ThreadScope installed on the calling thread; there must be
  // one.
  static DatagramBatch& ForThisThread();

  // Queues `bytes` for `to`, counted in `*tally` (or nowhere, when null).
  // The bytes and the tally must stay valid until a Flush has completed;
  // `to` is copied. The batch must not be full. A destination should have
  // at most one datagram in the batch at a time, as a station's fan-out
  // gives it: when the buffer fills up, some entries go out before others
  // that were queued first.
  void Add(const sockaddr_in& to, std::span<const uint8_t> bytes, SendTally* tally);

  bool full() const { return size_ == kCapacity; }
  bool empty() const { return size_ == 0; }

  // Hands every queued datagram to the kernel, waiting for room whenever the
  // buffer or the queue is full. Completes once the batch is empty. Several
  // tasks may flush at once; each completes once everything queued, by
  // anyone, has gone.
  asio::awaitable<void> Flush();

  // Why one pass could not empty the batch.
  enum class Blocked { kNo, kBufferFull, kQueueFull };

  // One pass, without waiting: the datagrams still queued afterwards are
  // those that found no room.
  Blocked TryFlush();

  // Whether datagrams go through io_uring.
  bool batched() const { return ring_ != nullptr; }
  // Whether they go through io_uring as IORING_OP_SEND with an address.
  bool sendsTo() const { return ring_ != nullptr && sendTo_; }
  int fd() { return socket_.native_handle(); }

  // Tests only: stands in for io_uring_submit, to make the kernel take
  // fewer entries than queued, or fail.
  using SubmitFunction = std::function<int(::io_uring*)>;
  void SetSubmitForTesting(SubmitFunction submit) { submit_ = std::move(submit); }
  // Tests only: entries queued in the ring and not yet taken by the kernel.
  unsigned EntriesInRingForTesting();

 private:
  struct OpenToken {};

 public:
  // For Open only.
  DatagramBatch(OpenToken, asio::ip::udp::socket socket, std::unique_ptr<IoRing> ring, bool sendTo);

 private:
  // Entry i's message header, filled in from its address and iovec.
  msghdr* Header(size_t i);
  void RingPass();
  void SendmmsgPass(size_t from);
  Blocked Compact();
  void AbandonRing(const char* what, int error);
  void WithdrawUnsubmitted();
  asio::awaitable<void> WaitForRoom(Blocked why);

  asio::ip::udp::socket socket_;
  std::unique_ptr<IoRing> ring_;  // null: sendmmsg
  const bool sendTo_;             // the ring takes IORING_OP_SEND with an address
  SubmitFunction submit_;

  // Entry i: its bytes, its destination, its tally, and what became of it
  // in the current pass; its header, naming the destination and the iovec,
  // is filled in only for a path that takes headers.
  size_t size_ = 0;
  std::array<mmsghdr, kCapacity> messages_;
  std::array<iovec, kCapacity> iovecs_;
  std::array<sockaddr_in, kCapacity> destinations_;
  std::array<SendTally*, kCapacity> tallies_;
  std::array<int32_t, kCapacity> results_;  // kPending, or a send's result
  std::array<bool, kCapacity> delayed_;     // has waited for room
  SendTally unattributed_;                  // for datagrams queued without a tally
};

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_DATAGRAM_BATCH_H_
