/*
 * Tests for the 3-byte command codec: UnmarshalCommand must turn bytes into a HelloCommand or
 * SetStationCommand or fail with a fixed error text, MarshalCommand must undo it, and
 * FormatCommand must print the log form that the reader tests compare against.
 */
#include "pkg/message/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::message {
namespace {

// When `command` is nullopt the case expects a failure and `error` is compared; otherwise `error`
// is left empty and ignored.
struct DecodeCase {
  std::vector<uint8_t> bytes;
  std::optional<Command> command;  // expected command, or
  std::string error;               // the expected error text
};

// For example, 00 13 88 is type 0 with value 0x1388 = 5000, a HELLO for UDP port 5000.
TEST(UnmarshalCommandTest, DecodesBytesOrFails) {
  const std::vector<DecodeCase> cases = {
      {{0x00, 0x13, 0x88}, HelloCommand{5000}, ""},
      {{0x00, 0x00, 0x00}, HelloCommand{0}, ""},
      {{0x01, 0x00, 0x02}, SetStationCommand{2}, ""},
      {{0x01, 0xFF, 0xFF}, SetStationCommand{65535}, ""},
      {{0x05, 0x00, 0x00}, std::nullopt, "invalid command type"},
      {{0x02, 0x00, 0x01}, std::nullopt, "invalid command type"},
      {{0xFF, 0x13, 0x88}, std::nullopt, "invalid command type"},
      {{}, std::nullopt, "invalid data length"},
      {{0x00, 0x13}, std::nullopt, "invalid data length"},
      {{0x00, 0x13, 0x88, 0x01}, std::nullopt, "invalid data length"},
      {{0x00, 0x13, 0x88, 0x01, 0x00, 0x01}, std::nullopt, "invalid data length"},
      // The length is checked before the type.
      {{0x07, 0x00}, std::nullopt, "invalid data length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    base::Result<Command> got = UnmarshalCommand(c.bytes);
    if (c.command) {
      // ASSERT ends the whole test on a failed case, so value() is never called on an error
      // result.
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got.value(), *c.command);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// Values 0 and 65535 cover both ends of the u16 field; 258 is 0x0102, so its two value bytes
// differ and a swapped byte order would show.
TEST(MarshalCommandTest, RoundTripsThroughUnmarshal) {
  const std::vector<Command> commands = {HelloCommand{0},      HelloCommand{5000},     HelloCommand{65535},
                                         SetStationCommand{0}, SetStationCommand{258}, SetStationCommand{65535}};
  for (const auto& c : commands) {
    std::vector<uint8_t> bytes = MarshalCommand(c);
    ASSERT_EQ(bytes.size(), kCommandSize);
    base::Result<Command> back = UnmarshalCommand(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c);
  }
  // Pins the wire layout directly: type byte, then the value high byte first.
  EXPECT_EQ(HelloCommand{5000}.MarshalCommand(), (std::vector<uint8_t>{0x00, 0x13, 0x88}));
  EXPECT_EQ(SetStationCommand{258}.MarshalCommand(), (std::vector<uint8_t>{0x01, 0x01, 0x02}));
}

TEST(FormatCommandTest, PrintsFieldNameAndValue) {
  EXPECT_EQ(FormatCommand(HelloCommand{5000}), "&{UdpPort:5000}");
  EXPECT_EQ(FormatCommand(SetStationCommand{3}), "&{StationNumber:3}");
  EXPECT_EQ(FormatCommand(SetStationCommand{65535}), "&{StationNumber:65535}");
}

}  // namespace
}  // namespace velmora::message
