// DatagramBatch: hands many datagrams to the kernel at once. A station's
// fan-out queues one datagram per listener with Add, and Flush submits them
// all through io_uring, so that a tick costs a few system calls instead of
// one per listener. Each datagram goes out on its listener's own connected
// socket, without blocking: a send that would block, or that fails, is
// reported back to whoever queued it, so that nothing is lost silently.
//
// Where io_uring cannot be set up (an old kernel, a seccomp profile that
// forbids it), the batch sends each datagram with a plain send() instead;
// the first batch of the process to find that says so once on standard
// error.
//
// The bytes of a queued datagram must stay valid until Flush returns.
//
// Thread-safety: none. Use one batch per thread: ForThisThread() gives the
// calling thread's own.
#ifndef VELMORA_PKG_SERVER_DATAGRAM_BATCH_H_
#define VELMORA_PKG_SERVER_DATAGRAM_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::server {

class DatagramBatch {
 public:
  // Told the outcome of a datagram that did not go out.
  class Sink {
   public:
    // `error` is the errno of the failed send (EAGAIN when the socket's
    // buffer was full); `cookie` is what Add was given.
    virtual void SendFailed(int error, const void* cookie) = 0;

   protected:
    ~Sink() = default;
  };

  enum class Mode { kIoUring, kPlainSends };

  // kIoUring falls back to kPlainSends when io_uring is unavailable.
  explicit DatagramBatch(Mode mode = Mode::kIoUring);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The calling thread's batch, made on first use.
  static DatagramBatch& ForThisThread();

  // Queues `size` bytes at `data` for the connected socket `fd`. A failure
  // is reported to `sink` with `cookie` during a later Flush (or during this
  // call, when the batch is full and flushes itself).
  void Add(int fd, const uint8_t* data, size_t size, Sink* sink, const void* cookie);

  // Hands every queued datagram to the kernel and reports the failures.
  void Flush();

  // Whether datagrams go through io_uring.
  bool batched() const { return ring_ != nullptr; }

 private:
  struct Ring;
  struct Entry {
    Sink* sink;
    const void* cookie;
  };

  void FlushRing();
  void FlushPlain();
  void AbandonRing(int error);

  std::unique_ptr<Ring> ring_;  // null: plain sends
  // Queued and not yet flushed; with a ring, the SQEs hold fd and bytes.
  std::vector<Entry> entries_;
  struct Plain {
    int fd;
    const uint8_t* data;
    size_t size;
  };
  std::vector<Plain> plain_;  // the datagrams themselves, for plain sends
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_DATAGRAM_BATCH_H_
