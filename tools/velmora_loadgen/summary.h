// Summary texts of the load generator's figures that say more than a
// number, kept apart so that they can be tested without a server.
//
// Thread-safety: plain functions.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_

#include <string>

#include "tools/velmora_loadgen/loadgen.h"

namespace velmora::loadgen {

// How a group got in: when the last WELCOME and the last tuning ANNOUNCE
// came, and, when not everyone got that far, how many did.
//   "1.250 s to the last WELCOME, 2.500 s to the last ANNOUNCE"
//   "9430 of 9500 welcomed, the last after 75.000 s; 9400 tuned, the last after 76.000 s"
std::string ArrivalText(const Arrival& a);

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_SUMMARY_H_
