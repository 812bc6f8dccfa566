#include "tools/velmora_loadgen/summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::loadgen {
namespace {

// A group that did not all get in is never summed up as a connect time of
// zero: the text says how many got how far, and when the last of them did.
TEST(SummaryTest, ArrivalSaysHowManyGotInAndWhen) {
  struct Case {
    const char* name;
    Arrival arrival;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"everyone", {9500, 9500, 9500, 1.25, 2.5}, "1.250 s to the last WELCOME, 2.500 s to the last ANNOUNCE"},
      {"some never welcomed",
       {9500, 9430, 9400, 75, 76},
       "9430 of 9500 welcomed, the last after 75.000 s; 9400 of 9500 tuned, the last after 76.000 s"},
      {"all welcomed, some never tuned",
       {500, 500, 498, 0.8124, 1.5},
       "0.812 s to the last WELCOME; 498 of 500 tuned, the last after 1.500 s"},
      {"nobody got in", {100, 0, 0, 0, 0}, "none of 100 welcomed; none of 100 tuned"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArrivalText(c.arrival), c.want) << c.name;
}

}  // namespace
}  // namespace velmora::loadgen
