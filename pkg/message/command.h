// Commands, client to server. Every command is exactly 3 bytes on the wire:
// a type byte (0 HELLO, 1 SET_STATION) and a u16 in network order.
//
// Thread-safety: plain values and pure functions.
#ifndef VELMORA_PKG_MESSAGE_COMMAND_H_
#define VELMORA_PKG_MESSAGE_COMMAND_H_

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace velmora::message {

inline constexpr size_t kCommandSize = 3;

struct HelloCommand {
  uint16_t UdpPort = 0;  // where the client receives its stream
  std::vector<uint8_t> MarshalCommand() const;
  bool operator==(const HelloCommand&) const = default;
};

struct SetStationCommand {
  uint16_t StationNumber = 0;  // the station the client wants
  std::vector<uint8_t> MarshalCommand() const;
  bool operator==(const SetStationCommand&) const = default;
};

using Command = std::variant<HelloCommand, SetStationCommand>;

// The 3-byte wire form.
std::vector<uint8_t> MarshalCommand(const Command& c);

// Decodes the bytes gathered for one command: "invalid data length" unless
// exactly 3 bytes, "invalid command type" for a type byte other than 0 or 1.
base::Result<Command> UnmarshalCommand(std::span<const uint8_t> bytes);

// The command as log lines print it: &{UdpPort:5000}, &{StationNumber:3}.
std::string FormatCommand(const Command& c);

}  // namespace velmora::message

#endif  // VELMORA_PKG_MESSAGE_COMMAND_H_
