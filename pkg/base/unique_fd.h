// UniqueFd: sole owner of a file descriptor, closed on destruction.
//
// Thread-safety: like a unique_ptr; one owner at a time.
#ifndef VELMORA_PKG_BASE_UNIQUE_FD_H_
#define VELMORA_PKG_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace velmora::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership: the descriptor is the caller's (or whoever it hands
  // it to) to close.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_UNIQUE_FD_H_
