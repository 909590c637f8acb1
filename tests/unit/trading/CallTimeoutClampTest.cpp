// The millisecond range of round-trip timeouts.
#include "trading/KoCORBAUtils.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Each limit is tested from both sides: 0 rises to 1 while 1 stays, and 20000001 drops to 20000000
// while 20000000 stays.
TEST(CallTimeoutClamp, KeepsValuesInRangeAndClampsTheRest) {
  const struct {
    int in;
    int out;
  } cases[] = {
      {INT_MIN, 1},
      {-5, 1},
      {0, 1},
      {1, 1},
      {300, 300},
      {2500, 2500},
      {20000000, 20000000},
      {20000001, 20000000},
      {30000000, 20000000},
      {INT_MAX, 20000000},
  };
  // The input is printed to identify the failing row.
  for (const auto& c : cases) EXPECT_EQ(KoCORBAUtils::ClampCallTimeoutMs(c.in), c.out) << c.in;
}

}  // namespace
