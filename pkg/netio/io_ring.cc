/*
 * Sets up one io_uring instance and checks it before handing it out. Open retries the kernel
 * set-up with fewer tuned flags after each EINVAL, records the flags that took effect in setup_,
 * then probes for every opcode the caller needs. CanSendTo later uses the same ring for a one-off
 * test send. entries_ becomes nonzero only after set-up succeeds, which is how the destructor
 * tells an initialised ring from one never set up.
 */
#include "pkg/netio/io_ring.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

#include "pkg/base/error_text.h"
#include "pkg/base/unique_fd.h"

namespace velmora::netio {
namespace {

struct Flag {
  unsigned bit;
  const char* name;
};

// Oldest first: on EINVAL the last one still asked for is dropped.
constexpr Flag kTunedFlags[] = {
    {IORING_SETUP_SUBMIT_ALL, "submit-all"},
    {IORING_SETUP_COOP_TASKRUN, "coop-taskrun"},
    {IORING_SETUP_SINGLE_ISSUER, "single-issuer"},
    {IORING_SETUP_DEFER_TASKRUN, "defer-taskrun"},
};

const char* OpcodeName(uint8_t op) {
  switch (op) {
    case IORING_OP_SEND:
      return "send";
    case IORING_OP_SENDMSG:
      return "sendmsg";
    case IORING_OP_NOP:
      return "nop";
    default:
      return "an operation";
  }
}

}  // namespace

base::Result<std::unique_ptr<IoRing>> IoRing::Open(const Options& options, std::initializer_list<uint8_t> opcodes) {
  auto ring = std::make_unique<IoRing>();
  // flagCount is how many leading entries of kTunedFlags are asked for. With four flags, each
  // EINVAL retries with one fewer: three, then two, down to none. After that, an EINVAL is
  // returned as an error.
  size_t flagCount = options.tuned ? std::size(kTunedFlags) : 0;
  for (;;) {
    io_uring_params params{};
    for (size_t i = 0; i < flagCount; ++i) params.flags |= kTunedFlags[i].bit;
    const int r = io_uring_queue_init_params(options.entries, &ring->ring_, &params);
    if (r == 0) break;
    if (r == -EINVAL && flagCount > 0) {
      --flagCount;
      continue;
    }
    return base::Error{"io_uring_setup: " + base::ErrorText(-r)};
  }
  // This is set before the probe, so a probe failure still leaves the destructor to release the
  // ring.
  ring->entries_ = options.entries;
  ring->setup_ = "ring of " + std::to_string(options.entries);
  for (size_t i = 0; i < flagCount; ++i) ring->setup_ += std::string(", ") + kTunedFlags[i].name;

  io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring_);
  for (uint8_t op : opcodes) {
    // A null probe counts as lacking every operation, so Open then fails unless opcodes is empty.
    if (probe == nullptr || !io_uring_opcode_supported(probe, op)) {
      if (probe != nullptr) io_uring_free_probe(probe);
      return base::Error{std::string("this kernel's io_uring cannot ") + OpcodeName(op)};
    }
  }
  if (probe != nullptr) io_uring_free_probe(probe);
  return ring;
}

bool IoRing::CanSendTo() {
  base::UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  base::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!receiver.valid() || !sender.valid()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ||
      ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&to), &len) < 0) {
    return false;
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) return false;
  io_uring_prep_send(sqe, sender.get(), nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
  io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (io_uring_submit(&ring_) != 1) return false;
  io_uring_cqe* cqe = nullptr;
  int r = io_uring_wait_cqe(&ring_, &cqe);
  while (r == -EINTR) r = io_uring_wait_cqe(&ring_, &cqe);
  if (r < 0) return false;
  // res is the byte count sent or a negative errno. Support is reported only when res is 0, the
  // length of the empty datagram, and a zero-length datagram is also waiting on the receiver; an
  // empty receive queue makes recv return -1.
  const int sent = cqe->res;
  io_uring_cqe_seen(&ring_, cqe);
  // Loopback delivers within the send: the datagram is there or it was not
  // sent to that address.
  char byte;
  return sent == 0 && ::recv(receiver.get(), &byte, sizeof byte, MSG_DONTWAIT) == 0;
}

IoRing::~IoRing() {
  // entries_ is still zero for a default-constructed IoRing and when set-up failed, so
  // io_uring_queue_exit only runs on a ring that set-up initialised.
  if (entries_ != 0) io_uring_queue_exit(&ring_);
}

}  // namespace velmora::netio
