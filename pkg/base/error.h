// Error and Result<T>: failures travel as values carrying a text, such as
// "invalid station id". A Result holds either a value or an Error.
//
// Thread-safety: plain values; no sharing.
#ifndef VELMORA_PKG_BASE_ERROR_H_
#define VELMORA_PKG_BASE_ERROR_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora::base {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// None, or an error.
using MaybeError = std::optional<Error>;

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_ERROR_H_
