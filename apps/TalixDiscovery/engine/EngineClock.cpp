/*
 * Reads time through a swappable function pointer: Now calls the clock last stored by SetClock,
 * and counts whole steady-clock seconds while that pointer is null.
 */
#include "engine/EngineClock.h"

#include <atomic>
#include <chrono>

namespace DiscoveryEngine {

namespace {
std::atomic<tClock> sClock{nullptr};
}

std::int64_t Now() {
  const tClock clock = sClock.load(std::memory_order_acquire);
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetClock(tClock clock) {
  sClock.store(clock, std::memory_order_release);
}

}  // namespace DiscoveryEngine
