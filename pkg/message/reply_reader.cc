/*
 * Turns bytes fed from the connection into replies: Feed appends to buf_, and Next frames one
 * reply starting at pos_, advancing pos_ only over a whole reply. An unknown type byte is kept in
 * error_ and returned on every later call.
 */
#include "pkg/message/reply_reader.h"

#include <string>

namespace velmora::message {

// With buf_ of 10 bytes and pos_ 6, the 6 consumed bytes are erased before appending.
void ReplyReader::Feed(std::span<const uint8_t> bytes) {
  // Compact once the consumed prefix dominates, so a long-lived connection
  // does not grow its buffer without bound.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<Reply>> ReplyReader::Next() {
  if (error_) return *error_;
  std::span<const uint8_t> in(buf_.data() + pos_, buf_.size() - pos_);
  if (in.empty()) return std::optional<Reply>();
  const uint8_t type = in[0];
  if (type == 0) {
    if (in.size() < 3) return std::optional<Reply>();
    pos_ += 3;
    return std::optional<Reply>(WelcomeReply{static_cast<uint16_t>((in[1] << 8) | in[2])});
  }
  if (type != 1 && type != 2) {
    error_ = base::Error{"unknown reply type " + std::to_string(type)};
    return *error_;
  }
  // A text reply needs its length byte and then that many bytes; 01 03 'a' 'b' still waits.
  if (in.size() < 2 || in.size() < 2 + size_t{in[1]}) return std::optional<Reply>();
  std::string text(in.begin() + 2, in.begin() + 2 + in[1]);
  pos_ += 2 + text.size();
  if (type == 1) return std::optional<Reply>(AnnounceReply{std::move(text)});
  return std::optional<Reply>(InvalidCommandReply{std::move(text)});
}

}  // namespace velmora::message
