// A table of hostile behaviours, run one row after another against one
// server while a SteadyListener plays one of its stations. After each row
// the server must be back to the descriptors it held before, and the
// listener must have lost nothing and kept its station's pace, with room for
// a busy machine. The table, one line per row with its outcome and what the
// listener saw, is printed at the end.
//
// Thread-safety: for the test's own thread.
#ifndef VELMORA_TESTS_SUPPORT_HOSTILE_ROWS_H_
#define VELMORA_TESTS_SUPPORT_HOSTILE_ROWS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/hardening.h"
#include "tests/support/server_process.h"

namespace velmora::testing {

struct HostileRow {
  std::string behaviour;
  std::function<std::string()> run;  // plays the row; its outcome, for the table
};

// Seconds from `t` until now, as the rows report their timings.
double SecondsSince(std::chrono::steady_clock::time_point t);

void RunHostileRows(const std::vector<HostileRow>& rows, ServerProcess& server, SteadyListener& steady,
                    int baselineFds);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_HOSTILE_ROWS_H_
