// ReplyReader: turns the byte stream a client reads from its control
// connection back into replies. TCP may split a reply across reads or join
// several into one, so bytes are fed in as they arrive and whole replies are
// taken out as they complete:
//
//   WELCOME          3 bytes: 00, station count (u16, network order)
//   ANNOUNCE         01, length n (u8), n bytes of song name
//   INVALID_COMMAND  02, length n (u8), n bytes of reason
//
// A type byte other than 0, 1 or 2 means the stream is out of step; the
// reader then reports "unknown reply type N" and stays in that error, since
// nothing after it can be framed reliably.
//
// Thread-safety: none; one reader per connection, used by one task.
#ifndef VELMORA_PKG_MESSAGE_REPLY_READER_H_
#define VELMORA_PKG_MESSAGE_REPLY_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/message/reply.h"

namespace velmora::message {

using Reply = std::variant<WelcomeReply, AnnounceReply, InvalidCommandReply>;

class ReplyReader {
 public:
  // Appends bytes read from the connection.
  void Feed(std::span<const uint8_t> bytes);

  // The next whole reply, nullopt while more bytes are needed, or the error
  // of an unknown reply type.
  base::Result<std::optional<Reply>> Next();

  // Bytes fed but not yet returned as a reply.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // start of the first unreturned byte in buf_
  std::optional<base::Error> error_;
};

}  // namespace velmora::message

#endif  // VELMORA_PKG_MESSAGE_REPLY_READER_H_
