#include "tools/velmora_loadgen/summary.h"

#include <cstdio>

namespace velmora::loadgen {
namespace {

// One half of ArrivalText: `done` of `all` reached the step named `what`,
// the last after `seconds`.
std::string Step(int done, int all, double seconds, const char* reply, const char* what) {
  char buf[160];
  if (done == all) {
    std::snprintf(buf, sizeof buf, "%.3f s to the last %s", seconds, reply);
  } else if (done == 0) {
    std::snprintf(buf, sizeof buf, "none of %d %s", all, what);
  } else {
    std::snprintf(buf, sizeof buf, "%d of %d %s, the last after %.3f s", done, all, what, seconds);
  }
  return buf;
}

}  // namespace

std::string ArrivalText(const Arrival& a) {
  const bool whole = a.welcomed == a.clients && a.tuned == a.clients;
  return Step(a.welcomed, a.clients, a.lastWelcomeSeconds, "WELCOME", "welcomed") + (whole ? ", " : "; ") +
         Step(a.tuned, a.clients, a.lastTuneSeconds, "ANNOUNCE", "tuned");
}

}  // namespace velmora::loadgen
