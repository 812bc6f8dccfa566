// Replies, server to client. WELCOME is 3 bytes (type 0, u16 station count);
// ANNOUNCE (type 1) and INVALID_COMMAND (type 2) carry a length byte and that
// many bytes of text.
//
// A text longer than 255 bytes is cut to 255, and further back to the start
// of a well-formed UTF-8 character that the cut would split, so that the
// length byte always matches the bytes that follow it.
//
// Thread-safety: plain values and pure functions.
#ifndef VELMORA_PKG_MESSAGE_REPLY_H_
#define VELMORA_PKG_MESSAGE_REPLY_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::message {

inline constexpr size_t kMaxReplyText = 255;

// Room for the longest text reply: type, length and kMaxReplyText bytes.
using ReplyBuffer = std::array<uint8_t, 2 + kMaxReplyText>;

struct WelcomeReply {
  uint16_t StationCount = 0;
  std::vector<uint8_t> MarshalReply() const;
};

struct AnnounceReply {
  std::string SongName;
  std::vector<uint8_t> MarshalReply() const;
};

// The ANNOUNCE of `songName`, marshalled into `out`: the bytes used. For a
// writer that must not allocate, such as one announcing to every listener
// of a station at once.
std::span<const uint8_t> MarshalAnnounce(std::string_view songName, ReplyBuffer& out);

struct InvalidCommandReply {
  std::string ReplyString;
  std::vector<uint8_t> MarshalReply() const;
};

}  // namespace velmora::message

#endif  // VELMORA_PKG_MESSAGE_REPLY_H_
