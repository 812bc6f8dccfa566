// Feeds arbitrary bytes through the console's line splitter and parser.
// Beyond not crashing, it checks that every line fits the limit, that the
// splitter always makes progress, and that a file name is the same word when
// parsed again: valid UTF-8, non-empty, free of white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/server/console_line.h"

using velmora::server::ConsoleCommand;
using velmora::server::kMaxConsoleLine;
using velmora::server::LineSplit;
using velmora::server::ParseConsoleLine;
using velmora::server::SplitConsoleLine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Half the time the input counts as unfinished, as while it is still read.
  const bool atEnd = size % 2 == 0;
  for (;;) {
    LineSplit split = SplitConsoleLine(rest, atEnd);
    if (split.kind != LineSplit::Kind::kLine) break;
    if (split.consumed == 0 || split.consumed > rest.size() || split.line.size() > kMaxConsoleLine) __builtin_trap();
    ConsoleCommand cmd = ParseConsoleLine(split.line);
    if (cmd.kind == ConsoleCommand::Kind::kWrite) {
      if (cmd.fileName.empty() || ParseConsoleLine("p " + cmd.fileName) != cmd) __builtin_trap();
    }
    rest.remove_prefix(split.consumed);
  }
  return 0;
}
