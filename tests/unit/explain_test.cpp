// Unit tests of the explain module: how much newer a time stamp is, in readable units.
#include <gtest/gtest.h>

#include "radad.h"

namespace {

TEST(ExplainTest, NewerByReadsInTheLargestFittingUnits) {
  struct { ftime_t newer, older; const char *want; } cases[] = {
      {1001, 1000, "1 s"},          {1059, 1000, "59 s"},
      {1060, 1000, "1 min"},        {1125, 1000, "2 min 5 s"},
      {4599, 1000, "59 min 59 s"},  {4600, 1000, "1 h"},
      {4660, 1000, "1 h 1 min"},    {87399, 1000, "23 h 59 min"},
      {87400, 1000, "1 day"},       {98200, 1000, "1 day 3 h"},
      {3 * 86400 + 1000, 1000, "3 days"},
      {1000, 1000, "0 s"},          {1000, 2000, "0 s"},  // never negative
      {0xffffffffu, 0, "49710 days 6 h"},                   // the whole range
  };
  const ftime_t base = Ftime_from_seconds(1700000000);
  for (const auto &c : cases) {
    ftime_t newer = base + (ftime_t)c.newer * 1000000000ull, older = base + (ftime_t)c.older * 1000000000ull;
    EXPECT_EQ(Explain_newer_by(newer, older), c.want) << c.newer << " - " << c.older;
  }
  EXPECT_EQ(Explain_newer_by(base + 500000000ull, base), "0.5 s");  // within one second
}

}  // namespace
