/*
 * Runs each hostile row in turn and judges what follows it. The server's descriptors must return
 * to baselineFds within 30 s. The steady listener must see no fault, keep at least half its
 * expected datagram count and never wait 3 s or more. One table line per row is printed after all
 * rows.
 */
#include "tests/support/hostile_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace velmora::testing {

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void RunHostileRows(const std::vector<HostileRow>& rows, ServerProcess& server, SteadyListener& steady,
                    int baselineFds) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> table;
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(row.behaviour);
    const long before = steady.health().datagrams;
    // Cleared before each row, so the longest gap checked belongs to this row alone.
    steady.ResetGap();
    const auto start = Clock::now();
    const std::string outcome = row.run();
    const double took = SecondsSince(start);
    EXPECT_EQ(WaitForDescriptors(server.pid(), baselineFds, std::chrono::seconds(30)), baselineFds);
    const SteadyListener::Health h = steady.health();
    EXPECT_EQ(h.faults, 0) << h.first_fault;
    // The station's pace over the row, with room for a busy machine.
    EXPECT_GE(h.datagrams - before, static_cast<long>(took / 0.062 * 0.5) - 2);
    EXPECT_LT(h.longest_gap_s, 3.0);
    char line[512];
    std::snprintf(line, sizeof line, "%-36s | %s | steady: +%ld datagrams in %.1f s, longest gap %.2f s",
                  row.behaviour.c_str(), outcome.c_str(), h.datagrams - before, took, h.longest_gap_s);
    table.push_back(line);
  }
  for (const std::string& line : table) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace velmora::testing
