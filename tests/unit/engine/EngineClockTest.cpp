// The engine's clock: ages of hosts are measured on a monotonic clock, so a
// step of the wall clock (NTP, a user setting the date) cannot age every host
// at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "engine/EngineClock.h"

using namespace DiscoveryEngine;

namespace {

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t fixedClock() {
  return 42;
}

TEST(EngineClock, DefaultFollowsTheMonotonicClockAndTestsCanDriveIt) {
  const std::int64_t before = steadySeconds();
  const std::int64_t now = Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, steadySeconds());

  SetClock(&fixedClock);
  EXPECT_EQ(Now(), 42);
  SetClock(nullptr);
  EXPECT_GE(Now(), before);
  EXPECT_LE(Now(), steadySeconds());
}

}  // namespace
