// Drives the control-stream framing with an arbitrary byte stream cut into
// arbitrary read sizes, interleaving reads with taking commands the way a
// slow or fast session might. Every command taken is checked against the
// plain model of the stream: command k is bytes 3k..3k+2, type 0 a HELLO,
// type 1 a SET_STATION, anything else "invalid command type".
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/message/command_reader.h"

using velmora::base::Result;
using velmora::message::Command;
using velmora::message::CommandFramer;
using velmora::message::HelloCommand;
using velmora::message::kCommandSize;
using velmora::message::SetStationCommand;

namespace {

// What the model says command `k` of `stream` is; false when the command is
// invalid (its text then must be "invalid command type").
bool Expected(const std::vector<uint8_t>& stream, size_t k, Command* out) {
  const uint8_t* b = stream.data() + k * kCommandSize;
  const auto value = static_cast<uint16_t>(b[1] << 8 | b[2]);
  if (b[0] == 0) *out = HelloCommand{value};
  if (b[0] == 1) *out = SetStationCommand{value};
  return b[0] <= 1;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CommandFramer framer;
  std::vector<uint8_t> stream;  // every byte "read" so far
  size_t taken = 0;             // commands taken so far

  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      // Take a command, as ReadCommand does before reading again.
      std::optional<Result<Command>> got = framer.Next();
      const size_t whole = stream.size() / kCommandSize;
      Check(got.has_value() == (taken < whole));
      if (!got) continue;
      Command want;
      if (Expected(stream, taken, &want)) {
        Check(got->ok() && got->value() == want);
      } else {
        Check(!got->ok() && got->error().text == "invalid command type");
      }
      ++taken;
    } else {
      // One read of some size the network chose, never beyond the room left.
      std::span<uint8_t> room = framer.Space();
      Check(framer.Buffered() >= kCommandSize || !room.empty());
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, room.size());
      std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
      std::copy(bytes.begin(), bytes.end(), room.begin());
      framer.Commit(bytes.size());
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    Check(framer.Buffered() == stream.size() - taken * kCommandSize);
  }
  return 0;
}
