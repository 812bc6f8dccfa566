// NoDestructor<T>: a T constructed in place and never destroyed, for
// process-wide objects that threads of their own use until the process ends.
// Running their destructors at exit would race with those threads (a thread
// still writing the log, say) or wait on one that never returns.
//
// Thread-safety: as T's own; make it a function-local static so that its
// construction is thread-safe.
#ifndef VELMORA_PKG_BASE_NO_DESTRUCTOR_H_
#define VELMORA_PKG_BASE_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace velmora::base {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // leaves the T alone on purpose

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_NO_DESTRUCTOR_H_
