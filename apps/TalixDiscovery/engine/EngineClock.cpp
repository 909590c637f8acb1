#include "engine/EngineClock.h"

#include <atomic>
#include <ctime>

namespace DiscoveryEngine {

namespace {
std::atomic<tClock> sClock{nullptr};
}

std::int64_t Now() {
  const tClock clock = sClock.load(std::memory_order_acquire);
  return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

void SetClock(tClock clock) {
  sClock.store(clock, std::memory_order_release);
}

}  // namespace DiscoveryEngine
