// ErrorText: an error code as log lines and error texts show it, the
// system's description with its first letter in lower case ("connection reset
// by peer", "bind: address already in use").
//
// Thread-safety: a pure function, safe from any thread.
#ifndef VELMORA_PKG_BASE_ERROR_TEXT_H_
#define VELMORA_PKG_BASE_ERROR_TEXT_H_

#include <string>
#include <system_error>

namespace velmora::base {

// For an operating-system error (errno values, as Asio and the standard
// library's system and generic categories carry them) the C library's
// description of the value, or "errno N" for a value it does not know; for
// an error of any other category, the category's message. Either way with
// the first letter in lower case.
std::string ErrorText(const std::error_code& ec);

// The same for an errno value.
inline std::string ErrorText(int errnum) { return ErrorText(std::error_code(errnum, std::system_category())); }

}  // namespace velmora::base

#endif  // VELMORA_PKG_BASE_ERROR_TEXT_H_
