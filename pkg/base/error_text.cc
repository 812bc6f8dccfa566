#include "pkg/base/error_text.h"

#include <asio/error.hpp>
#include <cctype>
#include <cstring>

namespace velmora::base {

std::string ErrorText(const std::error_code& ec) {
  const std::error_category& category = ec.category();
  std::string text;
  if (category == asio::error::get_system_category() || category == std::system_category() ||
      category == std::generic_category()) {
    // Not the category's message(): strerrordesc_np reads the same whatever
    // the locale and is safe from any thread, and Asio's category words a
    // few values its own way ("Operation aborted." for ECANCELED).
    const char* desc = strerrordesc_np(ec.value());
    text = desc ? desc : "errno " + std::to_string(ec.value());
  } else {
    text = ec.message();
  }
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace velmora::base
