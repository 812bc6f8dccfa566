/*
 * Converts commands between their variant form, the 3-byte wire form and the text that log lines
 * print. Encoding writes the type byte and then the value, high byte first; decoding checks the
 * length and the type byte, then rebuilds the matching alternative.
 */
#include "pkg/message/command.h"

#include <type_traits>

namespace velmora::message {
namespace {

constexpr uint8_t kHelloType = 0;
constexpr uint8_t kSetStationType = 1;

std::vector<uint8_t> Encode(uint8_t type, uint16_t value) {
  // For type 0 with value 5000 (0x1388), this gives {0, 0x13, 0x88}.
  return {type, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
}

}  // namespace

std::vector<uint8_t> HelloCommand::MarshalCommand() const { return Encode(kHelloType, UdpPort); }

std::vector<uint8_t> SetStationCommand::MarshalCommand() const { return Encode(kSetStationType, StationNumber); }

std::vector<uint8_t> MarshalCommand(const Command& c) {
  // Calls the MarshalCommand of whichever alternative the variant holds.
  return std::visit([](const auto& cmd) { return cmd.MarshalCommand(); }, c);
}

base::Result<Command> UnmarshalCommand(std::span<const uint8_t> bytes) {
  if (bytes.size() != kCommandSize) return base::Error{"invalid data length"};
  // The value is rebuilt high byte first: bytes {1, 0x00, 0x03} give SetStationCommand{3}.
  const uint16_t value = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  switch (bytes[0]) {
    case kHelloType:
      return Command{HelloCommand{value}};
    case kSetStationType:
      return Command{SetStationCommand{value}};
    default:
      return base::Error{"invalid command type"};
  }
}

std::string FormatCommand(const Command& c) {
  return std::visit(
      [](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, HelloCommand>) {
          return "&{UdpPort:" + std::to_string(cmd.UdpPort) + "}";
        } else {
          return "&{StationNumber:" + std::to_string(cmd.StationNumber) + "}";
        }
      },
      c);
}

}  // namespace velmora::message
